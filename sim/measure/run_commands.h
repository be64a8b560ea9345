// The commands a run of the updater starts, in their order: the points at
// which a measurement interrupts a run, and the names its rows go by.
// Every tool of the appliance is wrapped and records its calls
// (StandinOrderedCall); a call that a shell made for the command line it was
// given belongs to that shell's command.
#pragma once
#include "sim/appliance/appliance.h"

#include <string>
#include <vector>

namespace applsim {

// One command the updater starts in a run: a point where it can be killed.
struct CommandBoundary {
    int number = 0;                 // 1-based, in the order of the run
    std::string tool;               // the stand-in that records it
    long long tool_call = 0;        // which of that tool's calls it is (1-based, all of the run's calls)
    std::vector<std::string> argv;  // as the updater started it
};
// The command as the updater gave it: the shell's command line for
// "sh -c LINE", else the words joined.
std::string boundary_text(const CommandBoundary& boundary);
// The commands of a run in its order of calls.
std::vector<CommandBoundary> command_boundaries(const std::vector<StandinOrderedCall>& order);
// The source image of each copy into the backup folder ("cp -f
// /tmp/bootmnt/zImage '/volume1/vexab@ckup'" -> "zImage").
std::vector<std::string> backup_copies(const std::vector<CommandBoundary>& commands);

}  // namespace applsim
