#pragma once
// Sanitizer reports of the programs an appliance runs.
//
// The updater and get_key_value can be built with AddressSanitizer and
// UndefinedBehaviorSanitizer (the "sanitize" preset, dynamically linked: the
// appliance's /usr is this machine's, so their runtime is there). When
// APPLSIM_SANITIZER_REPORTS names a directory of this machine, every program
// an appliance starts is told to write its reports under /.sim/sanitizer of
// the appliance, and each run moves what was written there into that
// directory. A sanitized program writes nothing when all is well, so a
// suite run leaves the directory empty exactly when no run had a report.
// Programs built without the sanitizers ignore the settings.
#include <string>
#include <vector>

namespace applsim {

inline constexpr const char* kSanitizerReportDir = "/.sim/sanitizer";

// The host directory named by APPLSIM_SANITIZER_REPORTS; empty when unset.
std::string sanitizer_report_host_dir();

// ASAN_OPTIONS and UBSAN_OPTIONS for a program of the appliance, or nothing
// when reports are not collected. `under_ptrace`: the program runs under a
// tracer, where the leak check at its exit cannot stop its threads and would
// itself end the program with an error; it is left out there.
std::vector<std::string> sanitizer_environment(bool under_ptrace);

// Moves the reports written under the appliance root's /.sim/sanitizer into
// the host directory (named after the appliance and the report file) and
// returns their texts; nothing when reports are not collected.
std::vector<std::string> collect_sanitizer_reports(const std::string& root);

}  // namespace applsim
