// What an appliance holds after a run, read as its next boot would find it,
// and how that compares with the appliance before and after a complete
// update: old, new or mixed partitions, whether it boots, what was backed up
// and staged, what the run left behind. Every measurement that ends a run
// early (a kill, a power cut) judges the appliance with these.
#pragma once
#include "sim/appliance/appliance.h"
#include "sim/measure/run_commands.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace applsim {

// What an appliance holds after a run.
struct ApplianceHolding {
    ImageTree boot;
    ImageTree factory;
    bool boot_verifies = false;     // the boot partition's list verifies (the updater's own check)
    bool factory_verifies = false;  // the factory loader's list verifies
    // "vexab@ckup" on the volume: name -> content; nullopt without the folder.
    std::optional<std::map<std::string, std::string>> backup;
    // The folder's marker (".backup_of": the copy is complete, and of which
    // system), kept apart from the copies; nullopt without one.
    std::optional<std::string> backup_marker;
    // The volume outside the package directory and the backup folder:
    // path -> content ("<dir>" for a directory).
    std::map<std::string, std::string> volume;
    std::string error;  // why it could not be read
};
// Reads both partitions back, runs the updater's own checks on them with
// the probe, and reads the volume.
ApplianceHolding read_holding(Appliance& appliance);

// A run as the tables record it.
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
    bool kept_backup_folder = false;         // it logged that it kept the backup folder it found
    std::string error;                       // setup error, time-out
};
RunSummary summarize_run(const RunResult& result);
// "/tmp/bootmnt (/dev/vexaboot2)" -> its parts.
std::pair<std::string, std::string> mount_parts(const std::string& text);

// A complete uninterrupted update: its commands, and the appliance before
// and after it.
struct CompleteUpdate {
    std::vector<CommandBoundary> boundaries;
    ApplianceHolding before;
    ApplianceHolding after;
    RunSummary run;
};

// How a partition's content compares with the content before and after a
// complete update: "old", "new", or "mixed (new: zImage; missing: rd.gz;
// old: updater, ...)".
std::string content_state(const ImageTree& actual, const ImageTree& before, const ImageTree& after);
// The boot partition can start the system: kernel, RAM disk and GRUB
// checksum file present, each named in its list, and the list verifies.
bool boot_partition_bootable(const ApplianceHolding& holding);
// Both partitions pass the updater's own checks: the boot partition as
// above, and the factory loader's list verifies.
bool appliance_bootable(const ApplianceHolding& holding);
// The appliance holds what a complete update leaves: the same boot and
// factory partitions and the same staged files on the volume.
bool same_as_complete_update(const ApplianceHolding& holding, const CompleteUpdate& complete);

// The words of the tables for each of these.
// "exit 21 (P:40)", "signal 9", "did not end: timed out".
std::string exit_text(const RunSummary& run);
// The backup folder against the partition before the update: "none",
// "old copy", "other than old: zImage", ..., with ", marked" where its
// marker says it is complete.
std::string backup_state(const ApplianceHolding& holding, const CompleteUpdate& complete);
// The volume: "nothing staged", "staged", "partly staged (...)".
std::string volume_state(const ApplianceHolding& holding, const CompleteUpdate& complete);
// Mounts, install count and semaphore a run left: "nothing" or a list.
std::string left_behind(const RunSummary& run);
// "**good**" when the appliance holds what a complete update leaves, else
// what differs.
std::string holding_text(const ApplianceHolding& holding, const CompleteUpdate& complete);

// The progress file's record without its text: "P:40:      " -> "P:40".
std::string progress_text(const std::optional<std::string>& progress);

}  // namespace applsim
