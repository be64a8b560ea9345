// appliance-sim powercuts: the table of what a power cut at each write of a
// complete update leaves on the boot media (sim/measure/power_cuts.h),
// written into a document between two marker lines so that the text around
// the table stays as it was written.
#include "sim/cli/cli_commands.h"

#include "sim/appliance/scratch_area.h"
#include "sim/cli/cli_watched_run.h"
#include "sim/cli/number_list.h"
#include "sim/cli/worker_pool.h"
#include "sim/host/host_files.h"
#include "sim/measure/markdown.h"
#include "sim/measure/power_cut_figure.h"
#include "sim/measure/power_cuts.h"
#include "sim/measure/recording_disk.h"
#include "sim/measure/second_cuts.h"
#include "sim/measure/several_recordings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <unistd.h>

namespace applsim {

namespace {

// Each begin/end pair bounds one part of the document. The plain pair holds the per-model rows and
// the first-screen pair holds the summary that precedes them. The --second-cuts, --real-sizes and
// --recordings pairs each hold the whole output of a run with that option, so runs with different
// options can fill one document side by side.
constexpr const char* kBeginMarker = "<!-- begin: written by appliance-sim powercuts -->";
constexpr const char* kEndMarker = "<!-- end: written by appliance-sim powercuts -->";
constexpr const char* kSummaryBegin = "<!-- begin: written by appliance-sim powercuts, first screen -->";
constexpr const char* kSummaryEnd = "<!-- end: written by appliance-sim powercuts, first screen -->";
constexpr const char* kSecondCutsBegin = "<!-- begin: written by appliance-sim powercuts --second-cuts -->";
constexpr const char* kSecondCutsEnd = "<!-- end: written by appliance-sim powercuts --second-cuts -->";
constexpr const char* kRealSizesBegin = "<!-- begin: written by appliance-sim powercuts --real-sizes -->";
constexpr const char* kRealSizesEnd = "<!-- end: written by appliance-sim powercuts --real-sizes -->";
constexpr const char* kRecordingsBegin = "<!-- begin: written by appliance-sim powercuts --recordings -->";
constexpr const char* kRecordingsEnd = "<!-- end: written by appliance-sim powercuts --recordings -->";

// Examines the chosen states side by side; the outcome of each state by its
// index.
std::map<size_t, CutOutcome> examine_states(const PowerCutRecording& recording, const std::vector<CutState>& states,
                                            const std::vector<size_t>& chosen, int jobs)
{
    // Keyed by state index rather than by task number k. A task whose line never arrives or does
    // not parse leaves its index absent, and callers detect this by comparing counts.
    std::map<size_t, CutOutcome> outcomes;
    // Each of the chosen.size() tasks turns its outcome into a line of text, and the second
    // callback parses that line back. Outcomes therefore pass between the two sides only as
    // serialized text.
    run_in_workers(
        chosen.size(), jobs,
        [&](size_t k) { return serialize_outcome(examine_cut(recording, states[chosen[k]])); },
        [&](size_t k, const std::string& line) {
            std::optional<CutOutcome> outcome = parse_outcome(line);
            // Lines with an out-of-range task number or an unparsable body are dropped silently.
            // The progress count is the number of distinct outcomes received so far.
            if (k < chosen.size() && outcome) {
                outcomes[chosen[k]] = *outcome;
                fprintf(stderr, "  %zu of %zu states done\n", outcomes.size(), chosen.size());
            }
        });
    return outcomes;
}

// Every write and flush in the order of arrival, with the command running
// then and the time since the update began.
void print_writes(const PowerCutRecording& recording)
{
    struct Line {
        int64_t time_ns;
        std::string text;
    };
    // Events of all disks are gathered into one list so the output interleaves the disks by time.
    std::vector<Line> lines;
    for (const RecordedDiskLog& disk : recording.disks) {
        for (const DiskEvent& e : disk.events) {
            std::string what = e.kind == DiskRecordKind::Flush
                                   ? std::string(flush_cause_text(e.cause))
                                   : "write " + std::to_string(e.offset) + " +" + std::to_string(e.data.size());
            lines.push_back({e.time_ns, disk.name + " " + what});
        }
    }
    // The sort is stable, so events with the same time keep their order by disk, then by arrival.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.time_ns < b.time_ns; });
    // Times are shown relative to the first command's start. With no commands they are shown from
    // zero, so a write at 1500000000 ns prints as 1.500.
    int64_t start = recording.commands.empty() ? 0 : recording.commands.front().start_ns;
    for (const Line& line : lines) {
        // A negative result means no command covers the time, and 0 is printed in the command
        // column.
        int command = command_at(recording.commands, line.time_ns);
        printf("%9.3f  %3d  %s\n", static_cast<double>(line.time_ns - start) / 1e9,
               command < 0 ? 0 : recording.commands[static_cast<size_t>(command)].boundary.number, line.text.c_str());
    }
    // After the events comes a second table with one line per command: start, end, number and
    // boundary text.
    for (const TimedCommand& c : recording.commands) {
        printf("%9.3f  %9.3f  %3d  %s\n", static_cast<double>(c.start_ns - start) / 1e9,
               static_cast<double>(c.end_ns - start) / 1e9, c.boundary.number, boundary_text(c.boundary).c_str());
    }
}

// The generated part to standard output, or in place of the part between
// its marker lines in `out_path` (the text around it kept).
int write_part(const std::string& out_path, const std::string& generated, const char* begin, const char* end,
               std::chrono::steady_clock::time_point started)
{
    // With no --out, the part goes to standard output without markers.
    if (out_path.empty()) {
        fputs(generated.c_str(), stdout);
    } else if (!write_marked_part(out_path, generated, begin, end, "Power cuts during an update")) {
        fprintf(stderr, "appliance-sim: %s\n", errno_text("write " + out_path).c_str());
        return 1;
    }
    // The time reported counts from `started`, the start of the whole command, not just from this
    // write.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    fprintf(stderr, "appliance-sim powercuts: done in %lld s\n", static_cast<long long>(seconds.count()));
    return 0;
}

}  // namespace

// Matches the exact text of disk_model_name for each model in kDiskModels. On no match *model is
// left untouched and false is returned.
bool parse_disk_model(const std::string& text, DiskModel* model)
{
    for (DiskModel m : kDiskModels) {
        if (text == disk_model_name(m)) {
            *model = m;
            return true;
        }
    }
    return false;
}

// What a disk model's part of the table needs: its states and outcomes.
struct ModelPart {
    DiskModel model;
    // All states made for the model, including those left out by --states.
    CutStateSet made;
    std::vector<CutState> examined;
    std::vector<CutOutcome> outcomes;
    // Wall time of the fresh examinations only; reused outcomes cost nothing here.
    long long seconds = 0;
    size_t reused = 0;  // outcomes taken from a model judged before
};

// The outcome of each state judged so far, by what it leaves on the disks:
// the models share most of their states (every model lists the prefixes and
// the torn writes, and this machine's intervals are parts of the volatile
// cache's), and a state is judged once.
using JudgedStates = std::map<std::vector<uint64_t>, CutOutcome>;

// One model's states examined; false when some could not be.
bool examine_model(const PowerCutRecording& recording, const std::string& states_text, int jobs,
                   JudgedStates* judged, ModelPart* part)
{
    // Indices in --states and in `picked` refer to positions in this vector.
    const std::vector<CutState>& states = part->made.states;
    std::set<size_t> picked;
    // Without --states every state is picked. Because `picked` is a set, a list that repeats an
    // index examines it once, in ascending order.
    if (states_text.empty()) {
        for (size_t i = 0; i < states.size(); ++i) {
            picked.insert(i);
        }
    } else if (!parse_number_list(states_text, states.size(), &picked)) {
        fprintf(stderr, "appliance-sim: bad --states list: %s\n", states_text.c_str());
        return false;
    }
    std::map<size_t, CutOutcome> outcomes;
    std::vector<size_t> chosen;
    // A state whose disk contents match one already judged under an earlier model takes that
    // outcome and is not examined again.
    for (size_t index : picked) {
        auto known = judged->find(states[index].content);
        if (known != judged->end()) {
            outcomes[index] = known->second;
        } else {
            chosen.push_back(index);
        }
    }
    // Counted before the fresh examination, so `reused` holds only outcomes carried over from
    // earlier models.
    part->reused = outcomes.size();
    fprintf(stderr, "appliance-sim powercuts: %s: %zu cut states, %zu judged before, %d at a time\n",
            disk_model_text(part->model), chosen.size(), part->reused, jobs);
    auto started = std::chrono::steady_clock::now();
    std::map<size_t, CutOutcome> examined = examine_states(recording, states, chosen, jobs);
    part->seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    bool whole = true;
    // An outcome with an error is still kept in the part so its row shows the error. It is not
    // stored in `judged`, so a later model with the same contents examines them again.
    for (const auto& [index, outcome] : examined) {
        if (!outcome.error.empty()) {
            fprintf(stderr, "%s: %s\n", states[index].label.c_str(), outcome.error.c_str());
            whole = false;
        } else {
            (*judged)[states[index].content] = outcome;
        }
        outcomes[index] = outcome;
    }
    // Iterating the map gives ascending index, which merges reused and fresh outcomes into one
    // ordered, parallel pair of vectors.
    for (const auto& [index, outcome] : outcomes) {
        part->examined.push_back(states[index]);
        part->outcomes.push_back(outcome);
    }
    // A shortfall means some tasks returned nothing. For example, with 40 picked, 5 reused and 33
    // lines back, 38 ≠ 40 and the part is marked incomplete.
    if (part->outcomes.size() != picked.size()) {
        fprintf(stderr, "appliance-sim: only %zu of %zu states were examined\n", part->outcomes.size(),
                picked.size());
        whole = false;
    }
    // A cancel request also makes the model count as incomplete, even when every outcome arrived.
    return whole && g_cli_cancel == 0;
}

// Prints index, command number (0 when the state belongs to no command) and label. The index in
// the first column is the number --states accepts.
void list_states(const PowerCutRecording& recording, const std::vector<CutState>& states)
{
    for (size_t i = 0; i < states.size(); ++i) {
        int command = command_of_state(recording, states[i]);
        printf("%4zu  %3d  %s\n", i, command < 0 ? 0 : recording.commands[size_t(command)].boundary.number,
               states[i].label.c_str());
    }
}

// Every state of a part gets the start-up check alone, side by side in
// scratch directories of their own; false when some state could not be
// rebuilt.
bool screen_states(const PowerCutRecording& recording, const std::string& scratch, int jobs, RecordingPart* part)
{
    const std::vector<CutState>& states = part->made.states;
    // Every entry starts as false, so a state whose screening fails reads as "does not give up".
    // The separate `done` vector records which states really were screened.
    part->gives_up.assign(states.size(), false);
    std::vector<bool> done(states.size(), false);
    run_in_workers(
        states.size(), jobs,
        [&](size_t i) {
            // The directory is named by the process id, so tasks running in different processes
            // get directories of their own.
            const std::string dir = scratch + "/screen-" + std::to_string(getpid());
            make_dirs(dir);
            std::string error;
            bool gives_up = start_up_check_gives_up(recording, states[i], dir, &error);
            // An empty line signals a screening error. Otherwise the line is "1" when the start-up
            // check gives up and "0" when it does not.
            return error.empty() ? std::string(gives_up ? "1" : "0") : std::string();
        },
        [&](size_t i, const std::string& line) {
            // An empty or out-of-range line leaves `done` false for that state.
            if (i < states.size() && !line.empty()) {
                done[i] = true;
                part->gives_up[i] = line[0] == '1';
            }
        });
    // True only when every state reported back; a part with no states counts as complete.
    return std::find(done.begin(), done.end(), false) == done.end();
}

// `count` fresh recordings of the update, each model's states screened and
// partly judged, into their own marked part of the document.
int several_recordings(size_t count, const std::vector<DiskModel>& models, size_t per_command, int jobs,
                       const std::string& out_path, const std::string& work_dir,
                       std::chrono::steady_clock::time_point started)
{
    // All recordings are made before any model is judged; recording r lives in "recording-(r+1)"
    // under the work directory.
    std::vector<PowerCutRecording> recordings(count);
    for (size_t r = 0; r < count; ++r) {
        std::string dir = work_dir + "/recording-" + std::to_string(r + 1);
        std::string error;
        fprintf(stderr, "appliance-sim powercuts: recording %zu of %zu\n", r + 1, count);
        // An empty error means make_dirs failed, so the errno text of the mkdir is reported
        // instead. Any failure here ends the command with 1 before anything is written.
        if (!make_dirs(dir) || !record_complete_update(dir, &recordings[r], &error)) {
            fprintf(stderr, "appliance-sim: %s\n", error.empty() ? errno_text("mkdir " + dir).c_str() : error.c_str());
            return 1;
        }
    }
    std::vector<RecordingPart> parts;
    int broken = 0;
    // Models form the outer loop and recordings the inner one. After a cancel, the inner loop
    // stops at once for every remaining model.
    for (DiskModel model : models) {
        for (size_t r = 0; r < count && g_cli_cancel == 0; ++r) {
            auto began = std::chrono::steady_clock::now();
            RecordingPart part;
            part.recording = r;
            part.model = model;
            part.made = cut_states(recordings[r].disks, model, cut_limits(recordings[r], model));
            // States that could not be screened mark the run broken but do not stop it; they count
            // as not giving up.
            if (!screen_states(recordings[r], work_dir, jobs, &part)) {
                fprintf(stderr, "appliance-sim: recording %zu, %s: some states could not be rebuilt\n", r + 1,
                        disk_model_text(model));
                broken = 1;
            }
            // Chooses the state indices to judge in full from each state's command, its screening
            // result and the per-command cap.
            part.judged = states_to_judge(commands_of_states(recordings[r], part.made.states), part.gives_up,
                                          per_command);
            fprintf(stderr, "appliance-sim powercuts: recording %zu, %s: %zu states, e2fsck -p gives up on %zu, %zu "
                            "judged in full\n",
                    r + 1, disk_model_text(model), part.made.states.size(),
                    static_cast<size_t>(std::count(part.gives_up.begin(), part.gives_up.end(), true)),
                    part.judged.size());
            std::map<size_t, CutOutcome> outcomes =
                examine_states(recordings[r], part.made.states, part.judged, jobs);
            // A missing or failed outcome becomes a default CutOutcome, so `outcomes` stays
            // parallel to `judged`, and the run is marked broken.
            for (size_t index : part.judged) {
                auto found = outcomes.find(index);
                if (found == outcomes.end() || !found->second.error.empty()) {
                    broken = 1;
                }
                part.outcomes.push_back(found == outcomes.end() ? CutOutcome {} : found->second);
            }
            part.seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
            parts.push_back(std::move(part));
        }
    }
    // A cancelled run writes nothing to the document.
    if (g_cli_cancel != 0) {
        fprintf(stderr, "appliance-sim: cancelled\n");
        return 1;
    }
    // Returns 1 when either the write failed or some state could not be rebuilt or judged.
    return write_part(out_path, several_recordings_section(recordings, parts, per_command), kRecordingsBegin,
                      kRecordingsEnd, started) |
           broken;
}

// The figure of the judged states beside the document: "docs/power-cuts.md"
// gets "docs/power-cuts.svg", its real-size part "docs/power-cuts-real-
// sizes.svg". Its file name as the document links it; empty when it could
// not be written.
std::string write_figure(const PowerCutRecording& recording, const std::vector<ModelPart>& parts,
                         const std::string& out_path)
{
    // Only a trailing ".md" is removed, and only from names longer than three characters. A name
    // such as "notes.txt" gives "notes.txt.svg".
    std::string stem = out_path;
    if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, ".md") == 0) {
        stem.resize(stem.size() - 3);
    }
    const bool real = recording.sizes == UpdateSizes::Real;
    const std::string path = stem + (real ? "-real-sizes.svg" : ".svg");
    std::vector<FigureBand> bands;
    for (const ModelPart& part : parts) {
        // One band per model, in the order the models were judged.
        bands.push_back(figure_band(disk_model_text(part.model), part.examined, part.outcomes));
    }
    const std::string title = std::string("Power cuts during a complete update") +
                              (real ? " at a real appliance's sizes" : "") +
                              ": each cut state at its latest write, by disk model";
    if (!write_file(path, power_cut_figure(title, figure_axis(recording), bands))) {
        fprintf(stderr, "appliance-sim: %s\n", errno_text("write " + path).c_str());
        return "";
    }
    // With no '/' in the path, npos + 1 wraps to 0 and the whole path is returned.
    return path.substr(path.find_last_of('/') + 1);
}

int command_powercuts(const std::vector<std::string>& args)
{
    std::string out_path;
    std::string states_text;
    // Defaults: two tasks at a time, one recording, sample sizes, 10 states judged in full per
    // command, and all states judged.
    int jobs = 2;
    bool list_only = false;
    std::vector<DiskModel> models;
    size_t second_cuts = 0;
    UpdateSizes sizes = UpdateSizes::Sample;
    size_t recordings = 1;
    size_t per_command = 10;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option that takes a value but appears last fails this test and falls through to the
        // "unknown or incomplete option" error.
        bool has_value = i + 1 < args.size();
        if (arg == "--out" && has_value) {
            out_path = args[++i];
        } else if (arg == "--jobs" && has_value) {
            long n = 0;
            if (!parse_count(args[++i], 1, 64, &n)) {
                return usage_error("--jobs takes a whole number from 1 to 64, not " + args[i]);
            }
            jobs = static_cast<int>(n);
        } else if (arg == "--states" && has_value) {
            states_text = args[++i];
        } else if (arg == "--model" && has_value) {
            DiskModel model = DiskModel::ThisMachine;
            if (!parse_disk_model(args[++i], &model)) {
                return usage_error("unknown disk model " + args[i] + " (ordered, volatile-cache, no-flush, this-machine)");
            }
            // --model may be repeated. Models are judged in the order given, and a repeated model
            // takes its outcomes from the judged map.
            models.push_back(model);
        } else if (arg == "--second-cuts" && has_value) {
            long n = 0;
            if (!parse_count(args[++i], 1, 100000, &n)) {
                return usage_error("--second-cuts takes a whole number from 1 to 100000, not " + args[i]);
            }
            second_cuts = static_cast<size_t>(n);
        } else if (arg == "--recordings" && has_value) {
            long n = 0;
            if (!parse_count(args[++i], 1, 1000, &n)) {
                return usage_error("--recordings takes a whole number from 1 to 1000, not " + args[i]);
            }
            recordings = static_cast<size_t>(n);
        } else if (arg == "--per-command" && has_value) {
            long n = 0;
            if (!parse_count(args[++i], 1, 100000, &n)) {
                return usage_error("--per-command takes a whole number from 1 to 100000, not " + args[i]);
            }
            per_command = static_cast<size_t>(n);
        } else if (arg == "--real-sizes") {
            sizes = UpdateSizes::Real;
        } else if (arg == "--list") {
            list_only = true;
        } else {
            return usage_error("unknown or incomplete option " + arg);
        }
    }
    // The second-cut sample is taken only from the sample-sized recording.
    if (sizes == UpdateSizes::Real && second_cuts > 0) {
        return usage_error("--second-cuts is made with the sample's sizes only");
    }
    // Several recordings allow only --model, --per-command, --jobs and --out.
    if (recordings > 1 && (sizes == UpdateSizes::Real || second_cuts > 0 || list_only || !states_text.empty())) {
        return usage_error("--recordings goes with --model, --per-command, --jobs and --out only");
    }
    // Default model sets: two for several recordings, three for real sizes, and every model
    // otherwise.
    if (models.empty() && recordings > 1) {
        models = {DiskModel::Ordered, DiskModel::VolatileCache};
    } else if (models.empty() && sizes == UpdateSizes::Real) {
        models = {DiskModel::Ordered, DiskModel::VolatileCache, DiskModel::NoFlush};
    } else if (models.empty()) {
        models.assign(std::begin(kDiskModels), std::end(kDiskModels));
    }
    // Exit code 2 separates a missing recording disk from a failed run, which returns 1.
    if (!recording_disk_available()) {
        fprintf(stderr,
                "appliance-sim: powercuts needs the recording disk: %s built (libfuse3, see "
                "scripts/install-deps.sh) and /dev/fuse\n",
                recording_disk_binary().c_str());
        return 2;
    }
    // Cancel handlers are installed before any work starts, so every later loop can check
    // g_cli_cancel.
    install_cancel_handlers();
    auto started = std::chrono::steady_clock::now();
    ScratchArea work;
    std::string error;
    if (!work.create(&error)) {
        fprintf(stderr, "appliance-sim: %s\n", error.c_str());
        return 1;
    }
    if (recordings > 1) {
        return several_recordings(recordings, models, per_command, jobs, out_path, work.path(), started);
    }
    fprintf(stderr, "appliance-sim powercuts: a complete update on recording disks\n");
    PowerCutRecording recording;
    // A single recording serves every model, so states with equal contents can be judged once
    // across models.
    if (!record_complete_update(work.path(), &recording, &error, sizes)) {
        fprintf(stderr, "appliance-sim: %s\n", error.c_str());
        return 1;
    }
    // --list prints the writes first; the model loop then lists each model's states and judges
    // nothing.
    if (list_only) {
        print_writes(recording);
    }
    std::vector<ModelPart> parts;
    JudgedStates judged;
    std::string second_sections;
    int broken = 0;
    for (DiskModel model : models) {
        // `examined` and `outcomes` start empty and are filled by examine_model.
        ModelPart part {model, cut_states(recording.disks, model, cut_limits(recording, model)), {}, {}};
        fprintf(stderr,
                "appliance-sim powercuts: %s: %zu states made, %zu with the bytes of another left out, %s subsets "
                "skipped\n",
                disk_model_text(model), part.made.made, part.made.duplicates,
                skipped_subsets_text(part.made.skipped).c_str());
        if (list_only) {
            printf("\n%s\n", disk_model_text(model));
            list_states(recording, part.made.states);
            continue;
        }
        // With --second-cuts each model gets a second-cut sample instead of being judged. The same
        // count is passed as both limits, and the model is not added to `parts`.
        if (second_cuts > 0) {
            auto began = std::chrono::steady_clock::now();
            SecondCutSample sample = second_cut_sample(recording, model, part.made.states, second_cuts, second_cuts,
                                                       work.path());
            auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
            second_sections += second_cut_section(model, sample, took.count());
            continue;
        }
        // Incomplete models only set `broken`. A cancel returns 1 at once, before any part is
        // written.
        broken |= examine_model(recording, states_text, jobs, &judged, &part) ? 0 : 1;
        if (g_cli_cancel != 0) {
            fprintf(stderr, "appliance-sim: cancelled\n");
            return 1;
        }
        parts.push_back(std::move(part));
    }
    if (list_only) {
        return 0;
    }
    if (second_cuts > 0) {
        return write_part(out_path, second_sections, kSecondCutsBegin, kSecondCutsEnd, started);
    }
    // The figure is written only beside a document. A run that prints to standard output passes an
    // empty figure name to the summary.
    std::string figure;
    if (!out_path.empty()) {
        figure = write_figure(recording, parts, out_path);
        // A figure that cannot be written stops the run before the document is touched.
        if (figure.empty()) {
            return 1;
        }
    }
    std::vector<JudgedModel> judged_models;
    std::string generated;
    for (const ModelPart& part : parts) {
        // `judged_models` holds pointers into `parts`, so `parts` must not grow or be reordered
        // after this point.
        judged_models.push_back({part.model, &part.made, &part.examined, &part.outcomes});
        generated += power_cut_model_section(recording, part.model, part.made, part.examined, part.outcomes,
                                             part.seconds, part.reused);
    }
    const std::string summary = power_cut_summary(recording, judged_models, figure);
    if (sizes == UpdateSizes::Real) {
        // Its own first screen opens its part, before any state's row.
        return write_part(out_path, "\n" + summary + generated, kRealSizesBegin, kRealSizesEnd, started) | broken;
    }
    // Otherwise the summary and the rows go to two separately marked parts, summary first. If the
    // summary cannot be written, the rows are not written either.
    if (out_path.empty()) {
        fputs(summary.c_str(), stdout);
    } else if (!write_marked_part(out_path, summary, kSummaryBegin, kSummaryEnd, "Power cuts during an update")) {
        fprintf(stderr, "appliance-sim: %s\n", errno_text("write " + out_path).c_str());
        return 1;
    }
    // The exit code is 1 when the write failed or any model was incomplete.
    return write_part(out_path, generated, kBeginMarker, kEndMarker, started) | broken;
}

}  // namespace applsim
