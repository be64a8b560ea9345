/*
 * Measures what happens when the run that repairs a power cut is itself cut or fails, and writes
 * the result as a Markdown section. second_cut_sample picks evenly spaced first-cut states. For
 * each one, cut_the_repair puts the appliance in that state, runs the start-up check and records a
 * repairing run in a scratch folder under the work folder. It then cuts that recording at evenly
 * spaced states of the same disk model and judges each cut with examine_cut. The folder is
 * removed, and fail_the_repair starts again from the same state for a run whose rd.gz fsync fails.
 * Both kinds of result collect in one SecondCutSample, which second_cut_section turns into a
 * summary line and two tables.
 */
#include "sim/measure/second_cuts.h"

#include "sim/host/host_files.h"
#include "sim/measure/markdown.h"

#include <cerrno>
#include <sstream>
#include <sys/syscall.h>

namespace applsim {

namespace {

// `count` of `size` positions, evenly spaced and away from both ends.
std::vector<size_t> evenly_spaced(size_t size, size_t count)
{
    // Position (2k+1)*size/(2*count) is the middle of the k-th of `count` equal slices, so 0 and
    // size-1 are avoided; for size 10 and count 2 the picks are 2 and 7.
    std::vector<size_t> picked;
    for (size_t k = 0; k < count && size > 0; ++k) {
        size_t at = (2 * k + 1) * size / (2 * count);
        // When count exceeds size, neighbouring slices round to the same index and the repeat is
        // dropped: size 2 and count 4 give 0, 0, 1, 1, kept as {0, 1}. The result can be shorter
        // than `count`, and it is empty when either is 0.
        if (picked.empty() || picked.back() != at) {
            picked.push_back(at);
        }
    }
    return picked;
}

// The repairing run's cuts, evenly spaced among those the model makes,
// leaving out the one without any write and the one with every write.
std::vector<const CutState*> second_cut_states(const CutStateSet& made, size_t count)
{
    std::vector<const CutState*> cuts;
    // `every` ends as the largest write count among Prefix states, the prefix that holds all
    // writes.
    size_t every = 0;
    for (const CutState& state : made.states) {
        every = state.kind == CutKind::Prefix ? std::max(every, state.writes) : every;
    }
    for (const CutState& state : made.states) {
        // Only Prefix states are dropped for having no writes or all of them; states of any other
        // kind stay whatever their count.
        if (!(state.kind == CutKind::Prefix && (state.writes == 0 || state.writes == every))) {
            // The pointers point into `made.states`, so they are valid only while `made` lives;
            // the caller uses them within its own scope.
            cuts.push_back(&state);
        }
    }
    std::vector<const CutState*> picked;
    for (size_t at : evenly_spaced(cuts.size(), count)) {
        picked.push_back(cuts[at]);
    }
    return picked;
}

// Counts Write events over all disks; flushes are not counted. The result is the total shown as
// "(of N writes)".
size_t write_count(const PowerCutRecording& recording)
{
    size_t writes = 0;
    for (const RecordedDiskLog& disk : recording.disks) {
        for (const DiskEvent& event : disk.events) {
            writes += event.kind == DiskRecordKind::Write ? 1 : 0;
        }
    }
    return writes;
}

// The first cut, the start-up check, then the package recorded; that run
// cut again as the model cuts, at evenly spaced states, each judged.
void cut_the_repair(const PowerCutRecording& recording, DiskModel model, const CutState& first, size_t cuts,
                    const std::string& dir, SecondCutSample* sample)
{
    std::string error;
    // On failure `appliance_in_state` leaves its message in `error`, and the branch below reports
    // it.
    std::unique_ptr<Appliance> appliance = appliance_in_state(recording, first, &error);
    PowerCutRecording repair;
    repair.sizes = recording.sizes;
    if (appliance != nullptr) {
        start_up_check(*appliance);
    }
    // Short-circuit order: with no appliance nothing else runs, and the folder must exist before
    // record_run writes the repairing recording into it.
    if (appliance == nullptr || !make_dirs(dir) || !record_run(appliance.get(), dir, true, &repair, &error)) {
        sample->not_recorded.push_back(first.label + ": " + error);
        return;
    }
    // The third run must bring the appliance to what the first complete
    // update left, not merely to what the repairing run left.
    repair.reference.after = recording.reference.after;
    // The repairing run is cut under the same disk model as the first run, within the limits
    // cut_limits derives from the repair itself.
    const CutStateSet made = cut_states(repair.disks, model, cut_limits(repair, model));
    const std::string of = " (of " + std::to_string(write_count(repair)) + " writes)";
    for (const CutState* second : second_cut_states(made, cuts)) {
        // Each second cut keeps its first cut's label, so the table can group the repairing run's
        // cuts under the state they started from.
        sample->cuts.push_back({first.label, second->label + of, examine_cut(repair, *second)});
    }
}

// The first cut, the start-up check, a repairing run whose install fails
// and restores the backup, then the package once more.
FailedRepair fail_the_repair(const PowerCutRecording& recording, const CutState& first)
{
    FailedRepair f;
    f.first = first.label;
    std::unique_ptr<Appliance> appliance = appliance_in_state(recording, first, &f.error);
    // When the state cannot be rebuilt, only `first` and `error` are set; failing_exit stays -1
    // and next_good stays false.
    if (appliance == nullptr) {
        return f;
    }
    start_up_check(*appliance);
    RunRequest failing = updater_request(kPackageDir);
    failing.syscall_rules.push_back(pause_until_exists("no pause", "/"));
    // With EIO on the first fsync of the installed rd.gz, the install fails and, as the header
    // describes, the updater restores the backup.
    failing.syscall_rules.push_back(fail_call("fsync rd.gz", {SYS_fsync}, EIO, 1, "/tmp/bootmnt/rd.gz"));
    RunResult run = appliance->run(failing);
    // -1 marks a run that did not start or timed out; exit_cell prints it as "no exit".
    f.failing_exit = run.started && !run.timed_out ? run.exit_code : -1;
    f.failing_progress = progress_text(run.progress);
    ApplianceHolding between = read_holding(*appliance);
    // An error while reading the partitions counts as not booting.
    f.boots_after_failure = between.error.empty() && appliance_bootable(between);
    // The run is checked against the first recording's reference, so only a state matching the
    // original complete update is good.
    Rerun next = run_again(appliance.get(), recording.reference);
    f.next_good = next.good;
    if (!next.good) {
        f.next_left = rerun_left_text(next, recording.reference);
    }
    return f;
}

std::string exit_cell(int exit, const std::string& progress)
{
    // For example, exit 0 with progress "p" gives "exit 0 (p)", and -1 with no progress gives "no
    // exit".
    std::string text = exit < 0 ? "no exit" : "exit " + std::to_string(exit);
    return progress.empty() ? text : text + " (" + progress + ")";
}

}  // namespace

SecondCutSample second_cut_sample(const PowerCutRecording& recording, DiskModel model,
                                  const std::vector<CutState>& states, size_t first_cuts, size_t cuts_per_state,
                                  const std::string& work_dir)
{
    SecondCutSample sample;
    size_t n = 0;
    // `n` numbers the folders second-cut-0, second-cut-1 and so on. There are fewer than
    // first_cuts of them when `states` is shorter.
    for (size_t at : evenly_spaced(states.size(), first_cuts)) {
        const std::string dir = path_join(work_dir, "second-cut-" + std::to_string(n++));
        cut_the_repair(recording, model, states[at], cuts_per_state, dir, &sample);
        // The scratch recording is removed before fail_the_repair runs, because that step records
        // nothing on disk.
        remove_tree(dir);
        sample.failures.push_back(fail_the_repair(recording, states[at]));
    }
    return sample;
}

std::string second_cut_section(DiskModel model, const SecondCutSample& sample, long long seconds)
{
    size_t good = 0;
    for (const SecondCut& cut : sample.cuts) {
        good += cut.outcome.rerun_good ? 1 : 0;
    }
    size_t failures_good = 0;
    for (const FailedRepair& f : sample.failures) {
        failures_good += f.next_good ? 1 : 0;
    }
    std::ostringstream out;
    out << "\n## Second cuts and failing repairs: " << disk_model_text(model) << "\n\n"
        << sample.cuts.size() << " second cuts: the package brings " << good
        << " to a complete update; after " << sample.failures.size() << " failing repairing runs, the package brings "
        << failures_good << " to a complete update (" << seconds << " s).\n";
    for (const std::string& line : sample.not_recorded) {
        out << "\nNot recorded (the repairing run did not succeed): " << cell_escape(line) << "\n";
    }
    out << "\n| First cut | Second cut, of the repairing run | e2fsck -n | Boots | e2fsck -p | Run again |\n"
        << "|---|---|---|---|---|---|\n";
    for (const SecondCut& cut : sample.cuts) {
        const CutOutcome& o = cut.outcome;
        out << "| " << cell_escape(cut.first) << " | " << cut.second << " | ";
        if (!o.error.empty()) {
            // An errored row puts the error in the e2fsck -n column and leaves the other three
            // cells empty, so the row still has six columns.
            out << "error: " << cell_escape(o.error) << " | | | |\n";
            continue;
        }
        // "clean" needs both the boot and the factory partition to be clean; either one failing
        // marks the row as needing repair.
        bool clean = o.boot_fsck == FsckResult::Clean && o.factory_fsck == FsckResult::Clean;
        out << (clean ? "clean" : "**needs repair**") << " | " << (o.boots ? "yes" : "**no**") << " | " << repair_text(o.repair)
            << (o.gave_up_on.empty() ? "" : " (" + cell_escape(o.gave_up_on) + ")") << " | "
            << exit_cell(o.rerun_exit, o.rerun_progress)
            << (o.rerun_good ? ": **good**" : ": **not repaired** (" + cell_escape(o.rerun_left) + ")") << " |\n";
    }
    out << "\n| First cut | Failing repairing run | Boots after it | Run again |\n|---|---|---|---|\n";
    for (const FailedRepair& f : sample.failures) {
        out << "| " << cell_escape(f.first) << " | ";
        if (!f.error.empty()) {
            out << "error: " << cell_escape(f.error) << " | | |\n";
            continue;
        }
        out << exit_cell(f.failing_exit, f.failing_progress) << " | " << (f.boots_after_failure ? "yes" : "**no**")
            << " | " << (f.next_good ? "**good**" : "**not repaired** (" + cell_escape(f.next_left) + ")") << " |\n";
    }
    return out.str();
}

}  // namespace applsim
