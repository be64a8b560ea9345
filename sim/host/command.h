// Running a host tool (mkfs, debugfs) from the simulator and collecting what
// it prints.
#pragma once
#include <string>
#include <vector>

namespace applsim {

struct CommandResult {
    int status = -1;  // raw wait status, -1 when the program could not run
    std::string out;
    std::string err;
    bool ok() const;  // exited normally with code 0
    // One line for error messages: the exit status and the first line of err.
    std::string describe() const;
};

// Runs argv[0] found through PATH, stdin from /dev/null, and waits.
CommandResult run_command(const std::vector<std::string>& argv);

}  // namespace applsim
