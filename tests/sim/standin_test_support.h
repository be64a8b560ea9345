// A runner for the stand-in tests: the stand-ins run directly on the host
// with SIM_ROOT pointing at a scratch directory (tests/support/scratch_dir.h),
// so nothing outside it is read or written.
#pragma once
#include "tests/support/text.h"

#include <string>
#include <vector>

namespace standin_test {

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    int signal = 0;   // the signal that ended it, or 0
    std::string out;
    std::string err;
};

// Runs `program` with `args` (argv[0] is `argv0`, or the program path) in
// `cwd`, with SIM_ROOT set to `sim_root`.
RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& sim_root,
              const std::string& cwd, const std::string& argv0 = "");

std::string standin_program(const std::string& name);  // host path of a built stand-in
// The words of a line split at blanks and tabs.
std::vector<std::string> words(const std::string& line);
using test_support::lines;

}  // namespace standin_test
