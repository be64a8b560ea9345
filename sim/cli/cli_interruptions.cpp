// appliance-sim interruptions: the table of a complete update killed at each
// command it starts (sim/measure/interruptions.h), written into a document between
// two marker lines so that the text around the table stays as it was written.
#include "sim/cli/cli_commands.h"

#include "sim/cli/cli_watched_run.h"
#include "sim/host/host_files.h"
#include "sim/measure/markdown.h"
#include "sim/measure/interruption_table.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace applsim {

namespace {

constexpr const char* kBeginMarker = "<!-- begin: written by appliance-sim interruptions -->";
constexpr const char* kEndMarker = "<!-- end: written by appliance-sim interruptions -->";

// "3,7,10-12" -> {3, 7, 10, 11, 12}; false when it does not parse.
bool parse_points(const std::string& text, std::set<int>* points)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int first = 0;
        int last = 0;
        char dash = 0;
        int fields = sscanf(item.c_str(), "%d%c%d", &first, &dash, &last);
        if (fields == 1) {
            last = first;
        } else if (fields != 3 || dash != '-') {
            return false;
        }
        for (int n = first; n <= last; ++n) {
            points->insert(n);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return !points->empty();
}

// One worker process: the rows of the points it was given, one line each, to `fd`.
[[noreturn]] void worker(const InterruptionReference& reference, const std::vector<CommandBoundary>& points, int fd)
{
    for (const CommandBoundary& point : points) {
        if (g_cli_cancel != 0) {
            break;
        }
        InterruptionRow row = summarize(reference, interrupt_at(point));
        std::string line = serialize_row(row);
        if (!write_all(fd, line)) {
            break;
        }
    }
    close(fd);
    _exit(0);
}

// Runs the points in `jobs` processes side by side (the runs mostly wait
// through the updater's pauses); the rows in the order of the points.
std::vector<InterruptionRow> run_points(const InterruptionReference& reference,
                                        const std::vector<CommandBoundary>& points, int jobs)
{
    struct Worker {
        pid_t pid;
        int fd;
        std::string pending;
    };
    std::vector<Worker> workers;
    for (int j = 0; j < jobs && j < static_cast<int>(points.size()); ++j) {
        std::vector<CommandBoundary> share;
        for (size_t i = static_cast<size_t>(j); i < points.size(); i += static_cast<size_t>(jobs)) {
            share.push_back(points[i]);
        }
        int fds[2];
        if (pipe(fds) != 0) {
            perror("appliance-sim: pipe");
            break;
        }
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            for (const Worker& w : workers) {
                close(w.fd);
            }
            worker(reference, share, fds[1]);
        }
        close(fds[1]);
        if (pid < 0) {
            perror("appliance-sim: fork");
            close(fds[0]);
            break;
        }
        workers.push_back({pid, fds[0], ""});
    }
    std::map<std::pair<int, bool>, InterruptionRow> rows;
    size_t open = workers.size();
    while (open > 0) {
        std::vector<struct pollfd> fds;
        for (const Worker& w : workers) {
            fds.push_back({w.fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (size_t i = 0; i < workers.size(); ++i) {
            if (workers[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            ssize_t n = read(workers[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                close(workers[i].fd);
                workers[i].fd = -1;
                --open;
                continue;
            }
            workers[i].pending.append(buffer, static_cast<size_t>(n));
            size_t newline;
            while ((newline = workers[i].pending.find('\n')) != std::string::npos) {
                std::optional<InterruptionRow> row = parse_row(workers[i].pending.substr(0, newline));
                workers[i].pending.erase(0, newline + 1);
                if (row) {
                    fprintf(stderr, "  point %s done (%zu of %zu)%s\n", row_label(*row).c_str(), rows.size() + 1,
                            points.size(), row->violations.empty() ? "" : ": invariant broken");
                    rows[{row->number, row->inside_copy}] = *row;
                }
            }
        }
    }
    for (const Worker& w : workers) {
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::vector<InterruptionRow> ordered;
    for (const auto& entry : rows) {
        ordered.push_back(entry.second);
    }
    return ordered;
}

}  // namespace

int command_interruptions(const std::vector<std::string>& args)
{
    std::string out_path;
    int jobs = 4;
    bool list_only = false;
    std::set<int> chosen;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool has_value = i + 1 < args.size();
        if (arg == "--out" && has_value) {
            out_path = args[++i];
        } else if (arg == "--jobs" && has_value) {
            jobs = atoi(args[++i].c_str());
        } else if (arg == "--points" && has_value) {
            if (!parse_points(args[++i], &chosen)) {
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
    install_cancel_handlers();

    fprintf(stderr, "appliance-sim interruptions: a complete update, to list the commands it starts\n");
    InterruptionReference reference;
    std::string error;
    if (!run_reference(&reference, &error)) {
        fprintf(stderr, "appliance-sim: %s\n", error.c_str());
        return 1;
    }
    if (list_only) {
        for (const CommandBoundary& b : reference.boundaries) {
            printf("%3d  %-6s %3lld  %s%s\n", b.number, b.tool.c_str(), b.tool_call, boundary_text(b).c_str(),
                   b.copy_call != 0 ? "  (a copy: also killed inside it)" : "");
        }
        return 0;
    }
    std::vector<CommandBoundary> points;
    for (const CommandBoundary& b : interruption_points(reference.boundaries)) {
        if (chosen.empty() || chosen.count(b.number) != 0) {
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
    if (out_path.empty()) {
        fputs(generated.c_str(), stdout);
    } else if (!write_file(out_path, replace_marked_part(read_file(out_path), generated, kBeginMarker, kEndMarker,
                                                         "Interruptions of an update"))) {
        fprintf(stderr, "appliance-sim: %s\n", errno_text("write " + out_path).c_str());
        return 1;
    }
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
