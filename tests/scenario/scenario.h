// Shared pieces of the scenario tests: an appliance built for a test, the
// package it is given, and what the user interface saw of the progress.
#pragma once
#include "sim/appliance/appliance.h"
#include "tests/support/appliance.h"
#include "sim/package/package_builder.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace scenario {

using applsim::kBackupFolder;
using applsim::kPackageDir;
inline constexpr const char* kPolledProgress = "/tmp/ui.progress";
// The message sentence of a package whose root file system does not fit the
// system partition.
inline constexpr const char* kSystemPartitionSentence =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";

using test_support::make_appliance;

// A valid package that leaves the boot media alone ("noflashupdate").
PackageSpec noflash_package();

// The AMI flash tool the updater picks for the appliance's kernel: the 32-bit
// one when the updater under test is the 32-bit build.
std::string ami_tool();

// Writes the package into the appliance (before its first run) or fails the test.
void put_package(applsim::Appliance& appliance, const PackageSpec& pkg,
                 const std::string& dir = kPackageDir);

// An appliance with the package written into it; null (the test failed)
// when either cannot be made.
inline std::unique_ptr<applsim::Appliance> appliance_with(
    const PackageSpec& pkg, const applsim::ApplianceProfile& profile = applsim::sample_profile(),
    const std::string& dir = kPackageDir)
{
    return test_support::appliance_with(pkg, profile, dir);
}

// The updater run from the package directory with the progress polled the way
// the user interface polls it.
applsim::RunRequest polled_updater_request(const std::vector<std::string>& args = {},
                                           const std::string& dir = kPackageDir);

// The distinct progress records the poller saw, as "<stage>:<number>".
std::vector<std::string> polled_records(const applsim::Appliance& appliance);

// The updater run from the package directory with every write of the
// progress file kept (RunRequest::trace_progress): for the records a poller
// may miss, such as one the next overwrites at once.
applsim::RunRequest traced_updater_request(const std::vector<std::string>& args = {},
                                           const std::string& dir = kPackageDir);
// Every progress record the run wrote, in order, as "<stage>:<number>"
// (repeats included); "unreadable:<bytes>" for a write that holds none.
std::vector<std::string> traced_records(const applsim::RunResult& result);

// Whether `seen` is `expected` with some records left out: the poller sees
// every record that lasts longer than its interval, but a fast stage may
// overwrite one before it looks.
bool is_subsequence(const std::vector<std::string>& seen, const std::vector<std::string>& expected);

// The progress file's exact bytes for a record ("R", 0 -> "R:0:      ").
std::string record(char stage, int number);

using test_support::lines;

// The texts of the update log's lines, each without its time stamp and tab.
std::vector<std::string> log_texts(const applsim::RunResult& r);

// The numbers of the polled records of `stage`, in the order seen.
std::vector<int> stage_numbers(const std::vector<std::string>& records, char stage);

// The updater's syslog lines without their "file:line " head. A line whose
// head does not have that form is kept whole, so it never matches a text.
std::vector<std::string> logged_texts(const applsim::RunResult& result);
// Whether the updater logged exactly `text` behind a "file:line " head.
::testing::AssertionResult logged(const applsim::RunResult& result, const std::string& text);
// Whether some logged text begins with `prefix` (for lines that end in a
// varying part such as an errno text).
::testing::AssertionResult logged_prefix(const applsim::RunResult& result, const std::string& prefix);

// A run that the analysis refused with `code`: its exit status, the final
// progress record ("A" minus the code), the failure line in syslog and as
// the last update log line, and the message file: holding just `sentence`
// as "extramsg", or absent when `sentence` is null (the caller removed it
// before the run).
void expect_refused(const applsim::RunResult& result, int code, const char* sentence);

// The installation environment is told by the absence of "/initrd".
void set_installation_environment(applsim::Appliance& appliance, bool on);
// Creates or removes an (empty) directory of the appliance between runs.
void set_directory(applsim::Appliance& appliance, const std::string& path, bool present);
// Removes what earlier runs left in the progress, message and update log
// files, so that a run's files show only that run.
void forget_run_files(applsim::Appliance& appliance);

}  // namespace scenario
