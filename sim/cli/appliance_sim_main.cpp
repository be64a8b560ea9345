// appliance-sim: builds simulated VXM appliances on this machine and runs the
// real updater in them (see sim/appliance/appliance.h).
#include "sim/cli/cli_commands.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        applsim::print_usage(stderr);
        return 2;
    }
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    // Checking a package only reads it: no namespaces, no root.
    if (command == "check") {
        return applsim::command_check(args);
    }
    if (geteuid() != 0) {
        fprintf(stderr, "appliance-sim: needs root (namespaces, loop devices, mounts)\n");
        return 1;
    }
    if (command == "demo") {
        return applsim::command_demo(args);
    }
    if (command == "run") {
        return applsim::command_run(args);
    }
    if (command == "bench") {
        return applsim::command_bench(args);
    }
    if (command == "sweep") {
        return applsim::command_sweep(args);
    }
    if (command == "interruptions") {
        return applsim::command_interruptions(args);
    }
    if (command == "-h" || command == "--help" || command == "help") {
        applsim::print_usage(stdout);
        return 0;
    }
    applsim::print_usage(stderr);
    return 2;
}
