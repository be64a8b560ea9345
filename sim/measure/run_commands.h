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

// The two updates the interruption measurement kills: a complete one, and
// one whose BIOS step fails, so that it rolls the boot partition back.
enum class MeasuredUpdate { complete, rolled_back };

// One command the updater starts in a run: a point where it can be killed.
struct CommandBoundary {
    MeasuredUpdate update = MeasuredUpdate::complete;  // the run it belongs to
    int number = 0;                 // 1-based, in the order of the run
    std::string tool;               // the stand-in that records it
    long long tool_call = 0;        // which of that tool's calls it is (1-based, all of the run's calls)
    std::vector<std::string> argv;  // as the updater started it
    // The call of cp (the command itself, or the one its shell started) that
    // copies onto a boot device partition or into the backup folder; 0 when
    // the command makes no such copy.
    long long copy_call = 0;
    // The point lies inside that copy: the file half written, then the kill.
    bool inside_copy = false;
    // The call of rm (the command itself, or the one its shell started) that
    // removes the backup folder with everything in it; 0 when the command
    // makes no such removal.
    long long removal_call = 0;
    // The entries the folder holds when that removal begins, once a run
    // killed before the command has shown them; 0 while unknown.
    int removal_entries = 0;
    // The point lies inside that removal, after this many entries are gone.
    int after_entries = 0;
};
// The command as the updater gave it: the shell's command line for
// "sh -c LINE", else the words joined.
std::string boundary_text(const CommandBoundary& boundary);
// The commands of a run in its order of calls.
std::vector<CommandBoundary> command_boundaries(const std::vector<StandinOrderedCall>& order);
// Every point of a run: before each command, inside each copy onto a boot
// device partition or into the backup folder, and after each entry that a
// removal of the backup folder takes away (right after the point before
// that command).
std::vector<CommandBoundary> interruption_points(const std::vector<CommandBoundary>& boundaries);
// The point's number as the table shows it: "14", "14½" inside the copy,
// "46:2" inside the removal after its second entry; "r" in front for the
// rolled-back update ("r40:1").
std::string point_label(const CommandBoundary& point);

// The source image of each copy into the backup folder ("cp -f
// /tmp/bootmnt/zImage '/volume1/vexab@ckup'" -> "zImage").
std::vector<std::string> backup_copies(const std::vector<CommandBoundary>& commands);

}  // namespace applsim
