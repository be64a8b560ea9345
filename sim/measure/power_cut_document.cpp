// The generated part of docs/power-cuts.md: the counts, then the cut states
// grouped by the command during which the cut falls. Neighbouring states of
// a group with the same outcome share one row.
#include "sim/measure/power_cuts.h"

#include "sim/measure/markdown.h"
#include "sim/measure/power_cut_figure.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace applsim {

namespace {

// When both partitions agree, one word stands for both; otherwise each is named, as "boot: clean;
// factory: **…**". Any result other than clean is bolded.
std::string fsck_cell(const CutOutcome& o)
{
    if (o.boot_fsck == o.factory_fsck) {
        return o.boot_fsck == FsckResult::Clean ? "clean" : std::string("**") + fsck_text(o.boot_fsck) + "**";
    }
    auto one = [](const char* name, FsckResult r) {
        return std::string(name) + ": " + (r == FsckResult::Clean ? "clean" : std::string("**") + fsck_text(r) + "**");
    };
    return one("boot", o.boot_fsck) + "; " + one("factory", o.factory_fsck);
}

std::string rerun_cell(const CutOutcome& o)
{
    // A state that could not be judged shows only its error in this cell.
    if (!o.error.empty()) {
        return "error: " + o.error;
    }
    // A negative exit means the second run gave none. For example, exit 0 with progress "p" and a
    // good result reads "exit 0 (p): **good**".
    std::string exit = o.rerun_exit < 0 ? "no exit" : "exit " + std::to_string(o.rerun_exit);
    if (!o.rerun_progress.empty()) {
        exit += " (" + o.rerun_progress + ")";
    }
    if (o.rerun_good) {
        exit += ": **good**";
    } else {
        exit += ": **not repaired**" + (o.rerun_left.empty() ? "" : " (" + cell_escape(o.rerun_left) + ")");
    }
    // An empty after_fsck_y means no e2fsck -fy run was tried. Only "good" counts as repaired; any
    // other text is quoted as what remained.
    if (!o.after_fsck_y.empty()) {
        exit += "; with e2fsck -fy first: " +
                (o.after_fsck_y == "good" ? std::string("**good**") : "not repaired (" + cell_escape(o.after_fsck_y) + ")");
    }
    return exit;
}

}  // namespace

// Returns the cells that follow a row's first cell, joined by " | " without the outer bars.
// power_cut_table compares these strings, so equal text means equal outcomes when it merges
// neighbouring states.
std::string outcome_cells(const CutOutcome& o)
{
    return fsck_cell(o) + " | " + (o.mountable ? "yes" : "**no**") + " | " + cell_escape(o.boot_content) + " | " +
           cell_escape(o.factory_content) + " | " + (o.boots ? "yes" : "**no**") + " | " + repair_text(o.repair) +
           (o.gave_up_on.empty() ? "" : " (" + cell_escape(o.gave_up_on) + ")") + " | " + rerun_cell(o);
}

namespace {

// A run of neighbouring states in one group that share their interval and outcome. The pointers
// point into the caller's states vector, which must outlive the row.
struct Row {
    std::string interval;
    std::vector<const CutState*> states;
    std::string outcome;
};

// States without an interval are named by their write count: "no write" for a lone state at zero
// writes, "after write N", or a range such as "after write 3 to 7". With an interval, a lone state
// uses its label; otherwise the row gives the interval and a count, called reordered unless the
// first state is Torn.
std::string row_name(const Row& row)
{
    const CutState& first = *row.states.front();
    const CutState& last = *row.states.back();
    if (row.interval.empty()) {
        if (row.states.size() == 1) {
            return first.writes == 0 ? "no write" : "after write " + std::to_string(first.writes);
        }
        return "after write " + std::to_string(first.writes) + " to " + std::to_string(last.writes);
    }
    if (row.states.size() == 1) {
        return first.label;
    }
    return row.interval + ": " + std::to_string(row.states.size()) +
           (first.kind == CutKind::Torn ? " states" : " reordered states");
}

std::string group_title(const PowerCutRecording& recording, int group)
{
    // A negative group holds the states cut before the first recorded command.
    if (group < 0) {
        return "Before the updater's first command";
    }
    // A non-negative group is an index into recording.commands.
    const TimedCommand& command = recording.commands[static_cast<size_t>(group)];
    return "From command " + std::to_string(command.boundary.number) + ": `" + boundary_text(command.boundary) +
           "`";
}

// The states by the group of the cut, prefixes first, each in its order of listing.
std::map<int, std::vector<size_t>> groups_of(const PowerCutRecording& recording, const std::vector<CutState>& states)
{
    // std::map keeps the groups ordered by command index, so the group before the first command
    // (-1) comes first.
    std::map<int, std::vector<size_t>> groups;
    for (size_t i = 0; i < states.size(); ++i) {
        groups[command_of_state(recording, states[i])].push_back(i);
    }
    for (auto& [group, members] : groups) {
        // The sort key is "is not a prefix", so prefix states come first. stable_sort keeps the
        // listing order within each kind.
        std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) {
            return (states[a].kind != CutKind::Prefix) < (states[b].kind != CutKind::Prefix);
        });
    }
    return groups;
}

}  // namespace

std::vector<std::string> power_cut_group_titles(const PowerCutRecording& recording,
                                                const std::vector<CutState>& states)
{
    // The titles come in the same order as the sections that power_cut_table writes, since both
    // use groups_of.
    std::vector<std::string> titles;
    for (const auto& entry : groups_of(recording, states)) {
        titles.push_back(group_title(recording, entry.first));
    }
    return titles;
}

PowerCutCounts count_outcomes(const std::vector<CutOutcome>& outcomes)
{
    // Each outcome may add to several counts at once. A state that neither boots nor reruns well
    // adds to not_booting and not_repaired, but not to not_booting_repaired.
    PowerCutCounts counts;
    counts.states = outcomes.size();
    for (const CutOutcome& o : outcomes) {
        counts.not_booting += o.boots ? 0 : 1;
        counts.not_booting_repaired += !o.boots && o.rerun_good ? 1 : 0;
        counts.not_repaired += o.rerun_good ? 0 : 1;
        // A state needs e2fsck when either partition's e2fsck -n result is not clean.
        counts.needs_fsck += o.boot_fsck != FsckResult::Clean || o.factory_fsck != FsckResult::Clean ? 1 : 0;
        counts.fsck_gives_up += o.repair == RepairResult::NotRepaired ? 1 : 0;
        counts.not_repaired_fsck_y_repairs += !o.rerun_good && o.after_fsck_y == "good" ? 1 : 0;
    }
    return counts;
}

namespace {

size_t subsets_tried(const CutStateSet& made)
{
    // Adds up the subsets tried over every pending interval of the set.
    size_t tried = 0;
    for (const PendingCounts& pending : made.pending) {
        tried += pending.subsets.tried;
    }
    return tried;
}

// What a real-size model's counts are over: the subsets it tried of the
// intervals too large for all of them.
std::string sample_text(const PowerCutRecording& recording, DiskModel model, const CutStateSet& made)
{
    // The limits come from the recording and the model. The text gives the threshold, the places
    // and random subsets per kind, then the subsets tried and skipped.
    const CutLimits limits = cut_limits(recording, model);
    return "a sample: beyond " + std::to_string(limits.every_subset_units) +
           " pending writes or blocks each kind of subset at " + std::to_string(limits.sampled_places) +
           " places and " + std::to_string(limits.random_subsets) + " random subsets; " +
           std::to_string(subsets_tried(made)) + " subsets tried, " + skipped_subsets_text(made.skipped) + " not";
}

}  // namespace

std::string power_cut_summary(const PowerCutRecording& recording, const std::vector<JudgedModel>& models,
                              const std::string& figure)
{
    // Real sizes mean the states are a sample. This marks the header and adds a closing note with
    // each model's sample.
    const bool real = recording.sizes == UpdateSizes::Real;
    std::string text;
    // An empty figure path leaves the image out.
    if (!figure.empty()) {
        text += "![Each disk model's cut states along the update's writes, coloured by what becomes of them](" +
                figure + ")\n\n";
    }
    text += std::string("| Disk model | States judged") + (real ? " (a sample)" : "") +
            " | Boot as cut | Do not boot, second run completes | e2fsck -p gives up, second run completes | "
            "Not repaired by a second run |\n|---|---|---|---|---|---|\n";
    std::vector<std::string> samples;
    size_t errors = 0;
    for (const JudgedModel& m : models) {
        // Each model's outcomes are tallied by fate. A fate that never occurs reads as zero
        // through map operator[].
        std::map<StateFate, size_t> fates;
        for (const CutOutcome& o : *m.outcomes) {
            ++fates[state_fate(o)];
        }
        // Error is not a column of the table; errors are summed over all models for the closing
        // sentence.
        errors += fates[StateFate::Error];
        text += table_row({disk_model_text(m.model), std::to_string(m.outcomes->size()),
                           std::to_string(fates[StateFate::Boots]), std::to_string(fates[StateFate::SecondRunRepairs]),
                           std::to_string(fates[StateFate::GivesUpRepaired]),
                           "**" + std::to_string(fates[StateFate::NotRepaired]) + "**"}) +
                "\n";
        if (real) {
            samples.push_back(std::string(disk_model_text(m.model)) + ": " + sample_text(recording, m.model, *m.made));
        }
    }
    std::vector<std::string> writes;
    // Write counts are listed per recorded disk, under the disk's name.
    for (const RecordedDiskLog& disk : recording.disks) {
        writes.push_back(disk.name + " " + std::to_string(event_count(disk, DiskRecordKind::Write)));
    }
    text += "\nOne recording of the update (writes: " + joined(writes, ", ") +
            "); other recordings of the same update make other counts (their spread: \"Several recordings of the "
            "same update\"). Completes: the second run leaves both partitions and the volume as a complete update "
            "does, and `e2fsck -fn` finds both partitions clean.";
    // The sentence about unjudged states appears only when at least one state had an error.
    if (errors > 0) {
        text += " " + std::to_string(errors) + " states could not be judged.";
    }
    text += "\n";
    if (real) {
        text += "\nThe counts are over samples of the states, not all of them (" + joined(samples, "; ") + ").\n";
    }
    return text;
}

std::string power_cut_table(const PowerCutRecording& recording, const std::vector<CutState>& states,
                            const std::vector<CutOutcome>& outcomes)
{
    std::ostringstream out;
    PowerCutCounts counts = count_outcomes(outcomes);
    // disks[0] is reported as the boot partition and disks[1] as the factory partition, so the
    // recording must hold at least two disks.
    out << "Recorded: the boot partition received " << event_count(recording.disks[0], DiskRecordKind::Write)
        << " writes and " << event_count(recording.disks[0], DiskRecordKind::Flush)
        << " flushes, the factory partition " << event_count(recording.disks[1], DiskRecordKind::Write)
        << " writes and " << event_count(recording.disks[1], DiskRecordKind::Flush) << " flushes.\n\n";
    out << "| Cut states" << (recording.sizes == UpdateSizes::Real ? " (a sample)" : "") << " | Do not boot | of those, a second run repairs | Not repaired by a second run | "
           "of those, with e2fsck -fy where -p gives up | e2fsck -n finds errors | e2fsck -p gives up |\n"
           "|---|---|---|---|---|---|---|\n";
    // A single row of totals from count_outcomes, in the column order of the header above.
    out << "| " << counts.states << " | " << counts.not_booting << " | " << counts.not_booting_repaired << " | "
        << counts.not_repaired << " | " << counts.not_repaired_fsck_y_repairs << " | " << counts.needs_fsck << " | "
        << counts.fsck_gives_up << " |\n";

    // groups_of gives the same grouping as power_cut_group_titles, so the sections follow the
    // order of the titles.
    for (const auto& [group, members] : groups_of(recording, states)) {
        std::vector<Row> rows;
        for (size_t i : members) {
            // A state whose index has no outcome is left out of the rows, for example when fewer
            // outcomes were judged than states were made.
            if (i >= outcomes.size()) {
                continue;
            }
            std::string interval = states[i].interval;
            std::string outcome = outcome_cells(outcomes[i]);
            // Only neighbours merge: a state joins the last row when both its interval and its
            // whole outcome text match. The same outcome after a different one starts a new row.
            if (!rows.empty() && rows.back().interval == interval && rows.back().outcome == outcome) {
                rows.back().states.push_back(&states[i]);
            } else {
                rows.push_back({interval, {&states[i]}, outcome});
            }
        }
        // A section is written for every group, even one whose states all lacked outcomes; such a
        // section has only the header.
        out << "\n### " << group_title(recording, group) << "\n\n";
        out << "| Cut | e2fsck -n | Mounts | Boot partition | Factory partition | Boots | e2fsck -p | Run again |\n"
            << "|---|---|---|---|---|---|---|---|\n";
        for (const Row& row : rows) {
            out << "| " << row_name(row) << " | " << row.outcome << " |\n";
        }
    }
    return out.str();
}

std::string power_cut_model_section(const PowerCutRecording& recording, DiskModel model, const CutStateSet& made,
                                    const std::vector<CutState>& states, const std::vector<CutOutcome>& outcomes,
                                    long long seconds, size_t reused)
{
    std::ostringstream out;
    // The heading says "Real sizes" for a sampled recording, and names the model and its
    // command-line name.
    out << (recording.sizes == UpdateSizes::Real ? "\n## Real sizes, disk model: " : "\n## Disk model: ")
        << disk_model_text(model) << " (`--model " << disk_model_name(model) << "`)\n\n";
    if (recording.sizes == UpdateSizes::Real) {
        out << "Counts over " << sample_text(recording, model, made) << ".\n\n";
    }
    // Duplicates are states left out because they leave the same bytes as another state. The
    // subsets tried are counted within made.made.
    out << made.made << " states made (" << subsets_tried(made) << " of them subsets of writes a cache held), "
        << made.duplicates << " left out as they leave the same bytes as another, "
        << skipped_subsets_text(made.skipped)
        << " subsets of large intervals not tried; " << outcomes.size() << " states judged";
    // States judged by reusing the outcome of identical bytes from an earlier model are reported
    // apart from those judged afresh, which number outcomes.size() - reused.
    if (reused > 0) {
        out << ", " << reused << " of them with the outcome of the same bytes in a model above, the other "
            << outcomes.size() - reused;
    }
    out << " in " << seconds << " s.\n\n";
    // The model's section ends with the counts and grouped tables of its states.
    out << power_cut_table(recording, states, outcomes);
    return out.str();
}

}  // namespace applsim
