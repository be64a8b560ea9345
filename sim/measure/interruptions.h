// A complete update with boot media, interrupted at each command it starts.
//
// Every tool the run starts is wrapped; the tool of the chosen command sends
// SIGKILL to the updater before it does anything (the stand-ins' control
// "kill_updater_on_call"), as a crash or the out-of-memory killer would end
// it. Then the appliance is read the way its next boot would find it, and the
// same package is run again: once after a restart (a fresh namespace: the
// killed run's mount, semaphore and install count are gone), and, when the
// killed run left a partition mounted, once more on another appliance
// killed at the same command with that mount still in place, as when the
// user retries at once.
//
//   InterruptionReference reference;
//   if (!run_reference(&reference, &error)) ...
//   for (const CommandBoundary& b : reference.boundaries) {
//       InterruptionOutcome o = interrupt_at(b);
//       InterruptionRow row = summarize(reference, o);
//   }
//   write interruption_document(reference, rows)
#pragma once
#include "sim/appliance/appliance.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace applsim {

// The sample appliance with leftovers of an older system on its boot
// partition ("i211Tools.tgz", "updater", which its list does not name) and
// every tool an update starts
// wrapped (cp, mv, rm, mkdir, grep, sync, sh, xz, mount, umount; cksum is a
// stand-in of its own).
ApplianceProfile interruption_profile();
// A package that rewrites the boot media: no BIOS image, a boot-loader
// script, a small root file system archive.
PackageSpec interruption_package();

// One command the updater starts in a complete update: a point where it can
// be killed.
struct CommandBoundary {
    int number = 0;                 // 1-based, in the order of the run
    std::string tool;               // the stand-in that records it
    long long tool_call = 0;        // which of that tool's calls it is (1-based, all of the run's calls)
    std::vector<std::string> argv;  // as the updater started it
};
// The command as the updater gave it: the shell's command line for
// "sh -c LINE", else the words joined.
std::string boundary_text(const CommandBoundary& boundary);
// The commands of a run in its order of calls: a call that a shell made
// for the command line it was given belongs to that shell's command.
std::vector<CommandBoundary> command_boundaries(const std::vector<StandinOrderedCall>& order);

// What an appliance holds after a run, read as its next boot would find it.
struct ApplianceHolding {
    ImageTree boot;
    ImageTree factory;
    bool boot_verifies = false;     // the boot partition's list verifies (the updater's own check)
    bool factory_verifies = false;  // the factory loader's list verifies
    // "vexab@ckup" on the volume: name -> content; nullopt without the folder.
    std::optional<std::map<std::string, std::string>> backup;
    // The volume outside the package directory and the backup folder:
    // path -> content ("<dir>" for a directory).
    std::map<std::string, std::string> volume;
    std::string error;  // why it could not be read
};

// A run as the table records it.
struct RunSummary {
    bool started = false;
    int exit_code = -1;  // -1: ended by a signal or not started
    int term_signal = 0;
    std::string progress;  // the progress file's record, e.g. "P:40"
    std::vector<std::string> mounts_left;  // "/tmp/bootmnt (/dev/vexaboot2)"
    std::optional<int> semaphore;          // the boot semaphore's value after the run
    int install_count_left = 0;            // raises of the install count not lowered
    std::vector<std::string> backup_copies;  // images the run copied into the backup folder
    std::string last_command;                // the last command the run started
    std::string error;                       // setup error, time-out
};

// A complete uninterrupted update: its commands, and the appliance before
// and after it.
struct InterruptionReference {
    std::vector<CommandBoundary> boundaries;
    ApplianceHolding before;
    ApplianceHolding after;
    RunSummary run;
};
bool run_reference(InterruptionReference* reference, std::string* error);

struct InterruptionOutcome {
    CommandBoundary boundary;
    RunSummary killed;  // the run killed at the command
    ApplianceHolding after_kill;
    RunSummary rerun;  // the same package again after a restart
    ApplianceHolding after_rerun;
    // Again at once, with the killed run's mount still there (only when it left one).
    std::optional<RunSummary> retry;
    std::optional<ApplianceHolding> after_retry;
};

// Kills the run at `boundary` on a fresh appliance and runs the package again.
InterruptionOutcome interrupt_at(const CommandBoundary& boundary);

// How a partition's content compares with the content before and after a
// complete update: "old", "new", or "mixed (new: zImage; old: rd.gz, ...)".
std::string content_state(const ImageTree& actual, const ImageTree& before, const ImageTree& after);
// The boot partition can start the system: kernel, RAM disk and GRUB
// checksum file present, each named in its list, and the list verifies.
bool boot_partition_bootable(const ApplianceHolding& holding);
// Both partitions pass the updater's own checks: the boot partition as
// above, and the factory loader's list verifies.
bool appliance_bootable(const ApplianceHolding& holding);
// The appliance holds what a complete update leaves: the same boot and
// factory partitions and the same staged files on the volume.
bool same_as_complete_update(const ApplianceHolding& holding, const InterruptionReference& reference);
// What must hold at every interruption: the run died at the chosen command
// by SIGKILL, the semaphore is free again, every holding could be read.
std::vector<std::string> invariant_violations(const InterruptionOutcome& outcome);

// What the run after a restart did to the old copy the killed run had left
// in the backup folder.
enum class BackupOverwrite {
    None,             // kept it, or copied the same old images again
    WithNew,          // replaced it with the complete new images
    WithHalfWritten,  // replaced it with images of a partition that does not boot
};

// One row of the table, with what the summary counts.
struct InterruptionRow {
    int number = 0;
    std::string markdown;
    bool bootable_after_kill = false;
    bool rerun_good = false;
    bool retried = false;  // the killed run left a mount, so the retry was run
    bool boot_mount_left = false;  // one of them on /tmp/bootmnt
    bool retry_good = false;
    BackupOverwrite backup_overwritten = BackupOverwrite::None;
    std::vector<std::string> violations;
};
InterruptionRow summarize(const InterruptionReference& reference, const InterruptionOutcome& outcome);
// One line of text and back, for rows made in another process.
std::string serialize_row(const InterruptionRow& row);
std::optional<InterruptionRow> parse_row(const std::string& line);

// The whole document (docs/interruptions.md).
std::string interruption_document(const InterruptionReference& reference, const std::vector<InterruptionRow>& rows);

}  // namespace applsim
