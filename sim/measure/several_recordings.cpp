/*
 * Sets several recordings of the same update side by side. commands_of_states maps each cut state
 * to its command, and states_to_judge picks the states to judge in full; the caller fills in each
 * RecordingPart's gives_up, judged and outcomes. several_recordings_section groups the parts by
 * disk model, in the order the models first appear. For each model it writes a spread line, a
 * counts table, a per-command table and a table of the states not repaired. Commands are matched
 * across recordings by their boundary number, so a command keeps its row even where its index or
 * the recording's states differ.
 */
#include "sim/measure/several_recordings.h"

#include "sim/measure/cut_subsets.h"
#include "sim/measure/markdown.h"

#include <algorithm>
#include <map>
#include <set>

namespace applsim {

std::vector<int> commands_of_states(const PowerCutRecording& recording, const std::vector<CutState>& states)
{
    std::vector<int> commands;
    // The result has one entry per state in the same order, so its indexes match made.states and
    // gives_up.
    commands.reserve(states.size());
    for (const CutState& state : states) {
        commands.push_back(command_of_state(recording, state));
    }
    return commands;
}

std::vector<size_t> states_to_judge(const std::vector<int>& commands, const std::vector<bool>& gives_up,
                                    size_t per_command)
{
    std::set<size_t> chosen;
    std::map<int, std::vector<size_t>> others;  // by command, the states the check does not give up on
    for (size_t i = 0; i < commands.size(); ++i) {
        // States past the end of a shorter `gives_up` are treated as not giving up and go to the
        // spaced selection.
        if (i < gives_up.size() && gives_up[i]) {
            chosen.insert(i);
        } else {
            // States before the first command fall under key -1 and form their own group.
            others[commands[i]].push_back(i);
        }
    }
    // The set removes duplicates and keeps indexes ascending, so the result comes out sorted.
    for (const auto& [command, states] : others) {
        for (size_t place : spaced_places(states.size(), per_command)) {
            chosen.insert(states[place]);
        }
    }
    return {chosen.begin(), chosen.end()};
}

namespace {

// The number and text a command's group is headed with in every recording:
// the same update runs the same commands, so the number names it in each.
std::string command_title(const PowerCutRecording& recording, int command)
{
    // -1 is the index commands_of_states gives to states before the first command.
    if (command < 0) {
        return "before the updater's first command";
    }
    const CommandBoundary& b = recording.commands[static_cast<size_t>(command)].boundary;
    return std::to_string(b.number) + ": " + code(boundary_text(b));
}

int command_number(const PowerCutRecording& recording, int command)
{
    // States before the first command are grouped under 0. Boundary numbers start at 1, so this
    // group cannot merge with a real command's row, and it sorts first.
    return command < 0 ? 0 : recording.commands[static_cast<size_t>(command)].boundary.number;
}

std::string writes_cell(const PowerCutRecording& recording)
{
    std::vector<std::string> counts;
    for (const RecordedDiskLog& disk : recording.disks) {
        // One count per disk, in the recording's disk order, which the table's header gives as
        // boot, factory, volume.
        counts.push_back(std::to_string(event_count(disk, DiskRecordKind::Write)));
    }
    return joined(counts, ", ");
}

// How many of a recording's writes and flushes stand elsewhere than in the
// first recording: each disk's events compared place by place (kind,
// offset, length; the bytes differ anyway, as times are written too), plus
// those one has beyond the other's end.
size_t events_unlike(const PowerCutRecording& recording, const PowerCutRecording& first)
{
    size_t unlike = 0;
    for (size_t d = 0; d < recording.disks.size(); ++d) {
        const std::vector<DiskEvent>& mine = recording.disks[d].events;
        const std::vector<DiskEvent> none;
        // A disk that the first recording lacks is compared with an empty list, so every event on
        // it counts as unlike.
        const std::vector<DiskEvent>& theirs = d < first.disks.size() ? first.disks[d].events : none;
        const size_t common = std::min(mine.size(), theirs.size());
        for (size_t i = 0; i < common; ++i) {
            const DiskEvent& a = mine[i];
            const DiskEvent& b = theirs[i];
            // Flushes carry no data, so two flushes at the same place compare as alike; a write
            // and a flush at the same place do not, because the kinds differ.
            unlike += a.kind != b.kind || a.offset != b.offset || a.data.size() != b.data.size() ? 1 : 0;
        }
        // Extra events at the end count one each: 10 events against 8, two of them differing in
        // place, give 2 + 2 = 4.
        unlike += std::max(mine.size(), theirs.size()) - common;
    }
    return unlike;
}

std::string flushes_cell(const PowerCutRecording& recording)
{
    size_t flushes = 0;
    size_t of_file = 0;
    size_t of_device = 0;
    for (const RecordedDiskLog& disk : recording.disks) {
        for (const DiskEvent& e : disk.events) {
            flushes += e.kind == DiskRecordKind::Flush ? 1 : 0;
            of_file += e.kind == DiskRecordKind::Flush && e.cause == FlushCause::FileFsync ? 1 : 0;
            of_device += e.kind == DiskRecordKind::Flush && e.cause == FlushCause::DeviceFsync ? 1 : 0;
        }
    }
    // Flushes with cause Other appear only in the total: "5 (1 ..., 3 ...)" means one flush
    // matched neither kind of fsync.
    return std::to_string(flushes) + " (" + std::to_string(of_device) + " for the updater's device fsync, " +
           std::to_string(of_file) + " for its file fsync)";
}

size_t count_true(const std::vector<bool>& flags)
{
    return static_cast<size_t>(std::count(flags.begin(), flags.end(), true));
}

std::string counts_table(const std::vector<PowerCutRecording>& recordings, const std::vector<const RecordingPart*>& parts)
{
    std::string text =
        "| Recording | Writes (boot, factory, volume) | Flushes | Writes and flushes placed unlike recording 1's | "
        "States made | Same bytes, left out | e2fsck -p gives up | Judged in full | Do not boot | of those, a second "
        "run repairs | Not repaired by a second run | of those, repaired with `e2fsck -fy` first | Time |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const RecordingPart* part : parts) {
        const PowerCutRecording& recording = recordings[part->recording];
        PowerCutCounts counts = count_outcomes(part->outcomes);
        // Every recording is compared with the first in the list, not the first part of this
        // model, so recording 1 shows 0.
        text += table_row({std::to_string(part->recording + 1), writes_cell(recording), flushes_cell(recording),
                           std::to_string(events_unlike(recording, recordings.front())),
                           std::to_string(part->made.made), std::to_string(part->made.duplicates),
                           std::to_string(count_true(part->gives_up)),
                           std::to_string(part->judged.size()), std::to_string(counts.not_booting),
                           std::to_string(counts.not_booting_repaired), "**" + std::to_string(counts.not_repaired) + "**",
                           std::to_string(counts.not_repaired_fsck_y_repairs),
                           std::to_string(part->seconds) + " s"}) +
                "\n";
    }
    return text;
}

// The states of each command's group in each recording, and of them where
// e2fsck -p gives up: "12 (2)"; a count that differs from the first
// recording's is bold.
std::string per_command_table(const std::vector<PowerCutRecording>& recordings,
                              const std::vector<const RecordingPart*>& parts)
{
    // By command number: per part, states and gives-up counts.
    std::map<int, std::vector<std::pair<size_t, size_t>>> counts;
    std::map<int, std::string> titles;
    // Counts are keyed by command number, not index, so the same command lines up across
    // recordings.
    for (size_t p = 0; p < parts.size(); ++p) {
        const PowerCutRecording& recording = recordings[parts[p]->recording];
        std::vector<int> commands = commands_of_states(recording, parts[p]->made.states);
        for (size_t i = 0; i < commands.size(); ++i) {
            int number = command_number(recording, commands[i]);
            // emplace keeps the first title met, which comes from the earliest part that has the
            // command.
            titles.emplace(number, command_title(recording, commands[i]));
            auto& row = counts[number];
            // Resizing on each hit gives a row first met in a later part zero counts for the
            // earlier parts.
            row.resize(parts.size());
            row[p].first += 1;
            row[p].second += i < parts[p]->gives_up.size() && parts[p]->gives_up[i] ? 1 : 0;
        }
    }
    std::string header = "| Command |";
    std::string rule = "|---|";
    for (const RecordingPart* part : parts) {
        header += " Recording " + std::to_string(part->recording + 1) + " |";
        rule += "---|";
    }
    std::string rows;
    size_t differing = 0;
    for (auto& [number, row] : counts) {
        // The row already has one entry per part. This resize only protects the indexing below.
        row.resize(parts.size());
        std::vector<std::string> cells = {titles[number]};
        bool differs = false;
        for (size_t p = 0; p < row.size(); ++p) {
            std::string cell = std::to_string(row[p].first) + " (" + std::to_string(row[p].second) + ")";
            // A cell is bold when either count differs from the first part's. That part's own cell
            // never is, and one bold cell marks the command as differing.
            const bool other = row[p] != row[0];
            differs = differs || other;
            cells.push_back(other ? "**" + cell + "**" : cell);
        }
        differing += differs ? 1 : 0;
        rows += table_row(cells) + "\n";
    }
    return "States per command, and in brackets those where `e2fsck -p` gives up (bold where a recording differs "
           "from the first): the recordings differ in " +
           std::to_string(differing) + " of " + std::to_string(counts.size()) + " commands.\n\n" + header + "\n" +
           rule + "\n" + rows;
}

std::string not_repaired_table(const std::vector<PowerCutRecording>& recordings,
                               const std::vector<const RecordingPart*>& parts)
{
    std::string rows;
    for (const RecordingPart* part : parts) {
        const PowerCutRecording& recording = recordings[part->recording];
        const std::vector<int> commands = commands_of_states(recording, part->made.states);
        // outcomes[k] belongs to the state judged[k]; the shorter of the two lists sets the limit.
        for (size_t k = 0; k < part->judged.size() && k < part->outcomes.size(); ++k) {
            const CutOutcome& o = part->outcomes[k];
            // An outcome with an error is listed even if its rerun is marked good.
            if (o.rerun_good && o.error.empty()) {
                continue;
            }
            // `index` points into made.states, and also into `commands`, which has one entry per
            // state.
            const size_t index = part->judged[k];
            rows += "| " + std::to_string(part->recording + 1) + " | " + command_title(recording, commands[index]) +
                    " | " + cell_escape(part->made.states[index].label) + " | " + outcome_cells(o) + " |\n";
        }
    }
    if (rows.empty()) {
        return "Every state judged in full is brought to a complete update by the second run.\n";
    }
    return "Not repaired by a second run:\n\n| Recording | Command | Cut | e2fsck -n | Mounts | Boot partition | "
           "Factory partition | Boots | e2fsck -p | Run again |\n|---|---|---|---|---|---|---|---|---|---|\n" +
           rows;
}

// "2143 to 3493", or "the same 2353 in each" when every recording made as many.
std::string range_of(const std::vector<size_t>& values)
{
    // The vector must not be empty. spread_text passes one value per part and returns early when
    // there are no parts.
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return *low == *high ? "the same " + std::to_string(*low) + " in each"
                         : std::to_string(*low) + " to " + std::to_string(*high);
}

// How far the recordings of one model lie apart, as measured: a table from
// one recording stands for the others only as far as these agree.
std::string spread_text(const std::vector<const RecordingPart*>& parts)
{
    if (parts.empty()) {
        return "";
    }
    std::vector<size_t> made;
    std::vector<size_t> distinct;
    std::vector<size_t> gives_up;
    std::vector<size_t> not_repaired;
    for (const RecordingPart* part : parts) {
        made.push_back(part->made.made);
        // "made" counts every state cut, while "distinct" counts the states left once those with
        // the same bytes are removed.
        distinct.push_back(part->made.states.size());
        gives_up.push_back(count_true(part->gives_up));
        not_repaired.push_back(count_outcomes(part->outcomes).not_repaired);
    }
    return "Spread over the " + std::to_string(parts.size()) + " recordings: states made " + range_of(made) +
           " (distinct: " + range_of(distinct) + "); `e2fsck -p` gives up on " + range_of(gives_up) +
           "; not repaired by a second run, of those judged in full: " + range_of(not_repaired) + ".";
}

}  // namespace

std::string several_recordings_section(const std::vector<PowerCutRecording>& recordings,
                                       const std::vector<RecordingPart>& parts, size_t per_command)
{
    std::string text = "\n";
    text += std::to_string(recordings.size()) +
            " recordings of the same update. Each is cut as each model says; every state gets the start-up check "
            "alone (`e2fsck -p`), every state where it gives up is judged in full, and of the others at most " +
            std::to_string(per_command) + " of each command's states, evenly spaced.\n";
    std::vector<DiskModel> models;
    for (const RecordingPart& part : parts) {
        // Models are kept in the order they first appear among the parts, and each gets one
        // section.
        if (std::find(models.begin(), models.end(), part.model) == models.end()) {
            models.push_back(part.model);
        }
    }
    for (DiskModel model : models) {
        std::vector<const RecordingPart*> of_model;
        for (const RecordingPart& part : parts) {
            if (part.model == model) {
                // The pointers refer into `parts`, which outlives every table built from them.
                of_model.push_back(&part);
            }
        }
        text += "\n### Several recordings, disk model: " + std::string(disk_model_text(model)) + "\n\n" +
                spread_text(of_model) + "\n\n" + counts_table(recordings, of_model) + "\n" +
                per_command_table(recordings, of_model) + "\n" + not_repaired_table(recordings, of_model);
    }
    return text;
}

}  // namespace applsim
