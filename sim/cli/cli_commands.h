// sim/cli: the appliance-sim command line (appliance_sim_main.cpp): its
// commands, the live progress bar and the summary of a run
// (cli_summary.h), the watched run with Ctrl-C (cli_watched_run.h), and the
// interruption table's command (cli_interruptions.cpp). It uses the
// appliance, the packages and the measurements; nothing uses it.
//
// The commands of appliance-sim.
#pragma once
#include <string>
#include <vector>

namespace applsim {

// Builds a sample appliance and package, runs a full update with a live
// progress bar and a summary, then shows the refusal paths.
int command_demo(const std::vector<std::string>& args);
// Runs the updater on a package directory made elsewhere.
int command_run(const std::vector<std::string>& args);
// Measures building, running in and tearing down appliances.
int command_bench(const std::vector<std::string>& args);
// Judges a package directory against an appliance profile without running
// it; 0 when the updater would accept and verify it, 1 when not.
int command_check(const std::vector<std::string>& args);
// Removes what crashed runs left behind.
int command_sweep(const std::vector<std::string>& args);
// Kills a complete update at each command it starts and writes the table of
// what the appliance holds afterwards and what a second run makes of it.
int command_interruptions(const std::vector<std::string>& args);
// Records a complete update's writes to the boot media and writes the table
// of what a power cut at each of them leaves and what a second run makes of it.
int command_powercuts(const std::vector<std::string>& args);

void print_usage(FILE* out);
// A command line appliance-sim cannot use: the reason in one line, then the
// usage, on standard error; the exit status 2.
int usage_error(const std::string& message);
// Whether the user asks for the usage: "-h" or "--help" among a command's
// words, before any "--" that hands the rest to the updater.
bool asks_for_help(const std::vector<std::string>& args);

}  // namespace applsim
