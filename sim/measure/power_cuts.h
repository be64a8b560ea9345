// Power cuts during a complete update with boot media. The update runs once
// with the boot and factory partitions on recording disks; every state a cut
// can leave on them (sim/measure/cut_states.h) is rebuilt from the images
// before the update and the recorded writes, and examined as the next start
// would find it: does e2fsck find the file systems clean, do they mount,
// which images are old or new, does the updater's own check pass, and after
// e2fsck -p and the same package run again (what the installation
// environment does), is the appliance as a complete update leaves it.
//
//   PowerCutRecording recording;
//   record_complete_update(work_dir, &recording, &error);
//   for (const CutState& state : cut_states(recording.disks, DiskModel::ThisMachine).states)
//       CutOutcome outcome = examine_cut(recording, state);
//   power_cut_document(recording, states, outcomes)
#pragma once
#include "sim/measure/cut_states.h"
#include "sim/measure/appliance_state.h"
#include "sim/measure/run_commands.h"

#include <memory>
#include <string>
#include <vector>

namespace applsim {

// A command of the recorded run with the time it ran (CLOCK_MONOTONIC).
struct TimedCommand {
    CommandBoundary boundary;
    int64_t start_ns = 0;
    int64_t end_ns = 0;
};

// How large the recorded update is: the sample appliance's (images of tens
// of KiB on partitions of 1 KiB blocks, quick to judge by the thousand), or
// a real appliance's (images of MiB on partitions of 4 KiB blocks, so that
// the images need indirect blocks and are written back in several batches).
enum class UpdateSizes { Sample, Real };

struct PowerCutRecording {
    UpdateSizes sizes = UpdateSizes::Sample;
    CompleteUpdate reference;            // the appliance before and after, the commands
    std::vector<TimedCommand> commands;  // in the order of the run
    std::vector<RecordedDiskLog> disks;  // by RecordedDiskIndex: "boot", "factory", "volume"
    std::vector<std::string> images_before;  // host files, one per disk
    std::string work_dir;
};

// Runs the complete update on a fresh appliance with both partitions on
// recording disks. Fails when the run does not succeed or the recorded
// writes do not rebuild the partitions it left.
bool record_complete_update(const std::string& work_dir, PowerCutRecording* recording, std::string* error,
                            UpdateSizes sizes = UpdateSizes::Sample);
// Which cut states of a recording are made under `model`: with real sizes,
// each kind of sample over many blocks is taken at a few evenly spaced
// places only; without any flush, fewer random subsets of the one interval.
CutLimits cut_limits(const PowerCutRecording& recording, DiskModel model);
// The same on `appliance` as it is (what its disks hold now is the
// recording's "before"); `skip_pauses`: the run's hardware pauses answered
// at once.
bool record_run(Appliance* appliance, const std::string& work_dir, bool skip_pauses, PowerCutRecording* recording,
                std::string* error);

// A fresh appliance, the package on its volume, whose recorded disks hold
// what `state` left on them; nullptr (and `error`) when it cannot be made.
std::unique_ptr<Appliance> appliance_in_state(const PowerCutRecording& recording, const CutState& state,
                                              std::string* error);

enum class FsckResult { Clean, NeedsRepair, Unreadable };
const char* fsck_text(FsckResult result);

// The same package run again in the appliance, its hardware pauses skipped,
// and whether that leaves the appliance as `reference` says a complete
// update does.
// Good takes both partitions' file systems found clean by e2fsck -fn after
// the run too: a run that writes the right files over a damaged file system
// leaves it to the next start-up check, which may give up on it again.
struct Rerun {
    RunResult run;
    ApplianceHolding after;
    FsckResult boot_fsck = FsckResult::Unreadable;  // e2fsck -fn after the run
    FsckResult factory_fsck = FsckResult::Unreadable;
    bool good = false;
};
Rerun run_again(Appliance* appliance, const CompleteUpdate& reference);
// Where a rerun that is not good left the appliance: where its holding
// differs from `reference`, else which file system e2fsck -fn finds not
// clean ("file systems: boot needs repair"); "**good**" when it is good.
std::string rerun_left_text(const Rerun& rerun, const CompleteUpdate& reference);
// e2fsck -p on both partitions, as the installation environment's start-up
// runs it; what it came to shows in what the next run makes of them.
void start_up_check(const Appliance& appliance);

// Only the start-up check of a state, where judging each of thousands would
// take a whole run apiece: its boot and factory partitions rebuilt into
// scratch files in `scratch_dir` and e2fsck -p run on each. True when it
// gives up on either; false with `error` set when a partition cannot be
// rebuilt.
bool start_up_check_gives_up(const PowerCutRecording& recording, const CutState& state,
                             const std::string& scratch_dir, std::string* error);

// The command during which a cut at `time_ns` falls: the last one started at
// or before it (-1: before the first). A write that arrives between two
// commands comes from the updater itself or the kernel after the earlier one.
int command_at(const std::vector<TimedCommand>& commands, int64_t time_ns);
// The command a cut state belongs to: that of its latest write (-1: no write
// reached a disk, or it came before the first command).
int command_of_state(const PowerCutRecording& recording, const CutState& state);
// How many events of `kind` a disk's log holds.
size_t event_count(const RecordedDiskLog& disk, DiskRecordKind kind);


// What the start-up check (e2fsck -p) did to a state's partitions.
enum class RepairResult {
    Nothing,      // both were clean: nothing to do
    MarkedClean,  // a partition the cut left marked as mounted, checked in full and found whole
    Repaired,     // it repaired what it found
    NotRepaired,  // it gave up on one of them and asks for a person
};
// The table's word for it: "-", "marked clean", "repaired", "not repaired".
const char* repair_text(RepairResult result);

// The recorded disks, in the order of PowerCutRecording::disks and of a
// state's applied pieces; the first two are the boot device's partitions.
enum RecordedDiskIndex : size_t { kBootDisk = 0, kFactoryDisk = 1, kVolumeDisk = 2 };
inline constexpr size_t kBootDeviceDisks[] = {kBootDisk, kFactoryDisk};

struct CutOutcome {
    FsckResult boot_fsck = FsckResult::Unreadable;
    FsckResult factory_fsck = FsckResult::Unreadable;
    bool mountable = false;  // the probe mounted both partitions and read their lists
    std::string boot_content;     // content_state against before/after
    std::string factory_content;
    bool boots = false;           // the updater's own checks pass on both partitions
    RepairResult repair = RepairResult::Nothing;  // what e2fsck -p did
    // Where it gave up, what it found that it would not repair alone
    // ("factory: Unattached inode 15").
    std::string gave_up_on;
    int rerun_exit = -1;
    std::string rerun_progress;
    bool rerun_good = false;      // the appliance is as a complete update leaves it
    // Where the rerun left the appliance otherwise: which partition or the
    // volume differs and how (empty when good).
    std::string rerun_left;
    // Where e2fsck -p gave up: the same state judged again under the other
    // policy an installation environment may have, e2fsck -fy where -p gives
    // up, then the package: "good", or where that run left the appliance.
    // Empty where -p did not give up.
    std::string after_fsck_y;
    // Both partitions after the rerun exactly as the rerun found them (after
    // the repair): what a rerun that fails before it installs must leave.
    bool rerun_left_partitions = false;
    std::string error;
};

CutOutcome examine_cut(const PowerCutRecording& recording, const CutState& state);

// One line of text and back, for outcomes made in another process.
std::string serialize_outcome(const CutOutcome& outcome);
std::optional<CutOutcome> parse_outcome(const std::string& line);

// The table part of docs/power-cuts.md (between its marker lines) and the
// summary's counts; the text around it is kept by the command.
struct PowerCutCounts {
    size_t states = 0;
    size_t not_booting = 0;
    size_t not_booting_repaired = 0;
    size_t not_repaired = 0;
    size_t needs_fsck = 0;
    size_t fsck_gives_up = 0;
    size_t not_repaired_fsck_y_repairs = 0;  // of the not repaired: good with e2fsck -fy first
};
PowerCutCounts count_outcomes(const std::vector<CutOutcome>& outcomes);
// Everything a row of the table says about a state after its name, as the
// cells "e2fsck -n | Mounts | Boot partition | Factory partition | Boots |
// e2fsck -p | Run again" (escaped, without the outer bars).
std::string outcome_cells(const CutOutcome& outcome);
// The headings of the table's groups: the commands during or after which
// some cut falls, in the order of the run.
std::vector<std::string> power_cut_group_titles(const PowerCutRecording& recording,
                                                const std::vector<CutState>& states);
std::string power_cut_table(const PowerCutRecording& recording, const std::vector<CutState>& states,
                            const std::vector<CutOutcome>& outcomes);
// One model's judged states, as the first screen sets them out.
struct JudgedModel {
    DiskModel model = DiskModel::Ordered;
    const CutStateSet* made = nullptr;
    const std::vector<CutState>* states = nullptr;  // those judged
    const std::vector<CutOutcome>* outcomes = nullptr;
};
// The first screen of the document's part, before any state's row: the
// figure (`figure`: its file name beside the document; none when empty),
// each model's judged states by what becomes of them, and what the counts
// are over (one recording; at real sizes a sample of the subsets). At most
// 15 lines.
std::string power_cut_summary(const PowerCutRecording& recording, const std::vector<JudgedModel>& models,
                              const std::string& figure);
// One disk model's part of the document: its heading, how many states it
// made and judged and in what time (`reused` of the outcomes were taken
// from a model judged before, as their states leave the same bytes), then
// its table.
std::string power_cut_model_section(const PowerCutRecording& recording, DiskModel model, const CutStateSet& made,
                                    const std::vector<CutState>& states, const std::vector<CutOutcome>& outcomes,
                                    long long seconds, size_t reused);

}  // namespace applsim
