// appliance-sim: builds simulated VXM appliances on this machine and runs the
// real updater in them (see sim/appliance/appliance.h).
#include "sim/cli/cli_commands.h"

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        return applsim::usage_error("no command given");
    }
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "-h" || command == "--help" || command == "help" || applsim::asks_for_help(args)) {
        applsim::print_usage(stdout);
        return 0;
    }
    // Checking a package only reads it: no namespaces, no root.
    if (command == "check") {
        return applsim::command_check(args);
    }
    using Command = int (*)(const std::vector<std::string>&);
    const std::map<std::string, Command> commands = {
        {"demo", applsim::command_demo},
        {"run", applsim::command_run},
        {"bench", applsim::command_bench},
        {"sweep", applsim::command_sweep},
        {"interruptions", applsim::command_interruptions},
        {"powercuts", applsim::command_powercuts},
    };
    auto found = commands.find(command);
    if (found == commands.end()) {
        return applsim::usage_error("unknown command " + command);
    }
    if (geteuid() != 0) {
        fprintf(stderr, "appliance-sim: needs root (namespaces, loop devices, mounts)\n");
        return 1;
    }
    return found->second(args);
}
