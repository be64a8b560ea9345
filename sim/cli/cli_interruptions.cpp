// appliance-sim interruptions: the table of a complete update killed at each
// command it starts (sim/measure/interruptions.h), written into a document between
// two marker lines so that the text around the table stays as it was written.
#include "sim/cli/cli_commands.h"

#include "sim/cli/cli_watched_run.h"
#include "sim/cli/number_list.h"
#include "sim/cli/worker_pool.h"
#include "sim/host/host_files.h"
#include "sim/measure/markdown.h"
#include "sim/measure/interruption_table.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unistd.h>

namespace applsim {

namespace {

// The table goes between these two lines when the command is given --out; both markers are handed
// to write_marked_part together.
constexpr const char* kBeginMarker = "<!-- begin: written by appliance-sim interruptions -->";
constexpr const char* kEndMarker = "<!-- end: written by appliance-sim interruptions -->";
// Far more than an update starts commands.
constexpr size_t kMostPoints = 100000;

// Runs the points side by side; the rows in the order of the points.
std::vector<InterruptionRow> run_points(const InterruptionReference& reference,
                                        const std::vector<CommandBoundary>& points, int jobs)
{
    // In the order of the table: the complete update's points, then the
    // rolled-back update's; each command's own points after it.
    std::map<std::tuple<bool, int, bool, int>, InterruptionRow> rows;
    // Each point's row crosses from the worker back to this callback as one serialized line. Rows
    // are keyed by (rolled back, command number, inside a copy, entries removed), so for example
    // (false, 7, false, 0) sorts before (false, 7, true, 0), and both sort before (true, 3, false,
    // 0).
    run_in_workers(
        points.size(), jobs, [&](size_t i) { return serialize_row(summarize(reference, interrupt_at(points[i]))); },
        [&](size_t, const std::string& line) {
            // A line that does not parse is dropped here without notice; command_interruptions
            // catches the shortfall afterwards by comparing counts.
            std::optional<InterruptionRow> row = parse_row(line);
            if (row) {
                // The count adds one for the row that is about to be stored, so the first finished
                // point reports 1.
                fprintf(stderr, "  point %s done (%zu of %zu)%s\n", row_label(*row).c_str(), rows.size() + 1,
                        points.size(), row->violations.empty() ? "" : ": invariant broken");
                rows[{row->rolled_back, row->number, row->inside_copy, row->after_entries}] = *row;
            }
        });
    // The map iterates in ascending key order, and false sorts before true, which gives the table
    // order described above.
    std::vector<InterruptionRow> ordered;
    for (const auto& entry : rows) {
        ordered.push_back(entry.second);
    }
    return ordered;
}

}  // namespace

// Exits with 0 when every point has a row and none breaks an invariant, with 1 on failure or
// cancel, and with 2 through usage_error.
int command_interruptions(const std::vector<std::string>& args)
{
    std::string out_path;
    int jobs = 4;
    bool list_only = false;
    std::set<size_t> chosen;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool has_value = i + 1 < args.size();
        // An option that needs a value but comes last on the line falls through to the final
        // branch and is reported as incomplete.
        if (arg == "--out" && has_value) {
            out_path = args[++i];
        } else if (arg == "--jobs" && has_value) {
            long n = 0;
            if (!parse_count(args[++i], 1, 64, &n)) {
                return usage_error("--jobs takes a whole number from 1 to 64, not " + args[i]);
            }
            jobs = static_cast<int>(n);
        } else if (arg == "--points" && has_value) {
            if (!parse_number_list(args[++i], kMostPoints, &chosen)) {
                return usage_error("bad --points list: " + args[i]);
            }
        } else if (arg == "--list") {
            list_only = true;
        } else {
            return usage_error("unknown or incomplete option " + arg);
        }
    }
    if (jobs < 1) {
        jobs = 1;
    }
    // Handlers are installed before the reference run. If g_cli_cancel is set by the time the
    // points finish, the command returns 1 and writes no document.
    install_cancel_handlers();

    fprintf(stderr, "appliance-sim interruptions: a complete update, to list the commands it starts\n");
    InterruptionReference reference;
    std::string error;
    if (!run_reference(&reference, &error)) {
        fprintf(stderr, "appliance-sim: %s\n", error.c_str());
        return 1;
    }
    if (list_only) {
        // The numbers printed here are the ones --points selects by.
        for (const CommandBoundary& b : reference.complete.boundaries) {
            printf("%3d  %-6s %3lld  %s%s", b.number, b.tool.c_str(), b.tool_call, boundary_text(b).c_str(),
                   b.copy_call != 0 ? "  (a copy: also killed inside it)" : "");
            if (b.removal_call != 0) {
                printf("  (removes the backup folder, %d entries: also killed after each)", b.removal_entries);
            }
            printf("\n");
        }
        // Only the rolled-back update's removals of the backup folder are listed, with an "r"
        // before the number.
        for (const CommandBoundary& b : reference.rolled_back.boundaries) {
            if (b.removal_call != 0) {
                printf("r%2d  %-6s %3lld  %s  (the rolled-back update's removal of the backup folder, %d entries)\n",
                       b.number, b.tool.c_str(), b.tool_call, boundary_text(b).c_str(), b.removal_entries);
            }
        }
        return 0;
    }
    std::vector<CommandBoundary> points;
    // An empty --points keeps every measured point. Selection goes by command number alone, so a
    // chosen number that matches no boundary selects nothing, and no error is reported.
    for (const CommandBoundary& b : measured_points(reference)) {
        if (chosen.empty() || chosen.count(static_cast<size_t>(b.number)) != 0) {
            points.push_back(b);
        }
    }
    fprintf(stderr, "appliance-sim interruptions: %zu points, %d at a time\n", points.size(), jobs);
    std::vector<InterruptionRow> rows = run_points(reference, points, jobs);
    if (g_cli_cancel != 0) {
        fprintf(stderr, "appliance-sim: cancelled\n");
        return 1;
    }
    std::string generated = interruption_document(reference, rows);
    // When --out is not given, the whole document goes to standard output rather than into a
    // marked part of a file.
    if (out_path.empty()) {
        fputs(generated.c_str(), stdout);
    } else if (!write_marked_part(out_path, generated, kBeginMarker, kEndMarker, "Interruptions of an update")) {
        fprintf(stderr, "appliance-sim: %s\n", errno_text("write " + out_path).c_str());
        return 1;
    }
    // The document is written before violations are counted, so a run that breaks an invariant
    // still leaves its table and then exits with 1.
    int broken = 0;
    for (const InterruptionRow& row : rows) {
        for (const std::string& violation : row.violations) {
            fprintf(stderr, "point %s: %s\n", row_label(row).c_str(), violation.c_str());
            broken = 1;
        }
    }
    if (rows.size() != points.size()) {
        fprintf(stderr, "appliance-sim: only %zu of %zu points have a row\n", rows.size(), points.size());
        broken = 1;
    }
    return broken;
}

}  // namespace applsim
