// A run of the updater as the command line shows it: the user interface's
// view of the progress file polled by a companion inside the appliance, a
// live bar on the terminal, Ctrl-C that stops the run cleanly.
#pragma once
#include "sim/appliance/appliance.h"
#include "sim/cli/cli_summary.h"

#include <cstdio>
#include <map>
#include <string>

namespace applsim {

struct WatchedRun {
    RunResult result;
    std::vector<ProgressRecord> stages;  // every record the interface saw
    RunSnapshot before;
};

WatchedRun run_watched(Appliance& appliance, RunRequest request, FILE* out, bool live_bar);

// The entries directly in a volume: name -> size text, for before/after.
std::map<std::string, std::string> volume_listing(const Appliance& appliance, const std::string& volume);
void print_volume_changes(FILE* out, const std::string& volume, const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after);

// Set by SIGINT/SIGTERM while a command runs.
extern volatile sig_atomic_t g_cli_cancel;
void install_cancel_handlers();

}  // namespace applsim
