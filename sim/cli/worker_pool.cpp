/*
 * Splits numbered pieces of work across forked child processes and gathers their one-line results
 * in the parent. Each child handles every step-th index, starting from its own number, and writes
 * "index<TAB>result" lines to its own pipe. The parent polls all the pipes, cuts the buffered
 * bytes into lines and passes each one on as it arrives. Once every pipe has closed, the parent
 * waits for every child it started.
 */
#include "sim/cli/worker_pool.h"

#include "sim/cli/cli_watched_run.h"
#include "sim/host/host_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace applsim {

namespace {

// pending holds bytes already read that do not yet end in a newline. fd becomes -1 once the pipe
// has closed.
struct Worker {
    pid_t pid;
    int fd;
    std::string pending;
};

// One worker process: "index<TAB>result" for each piece it was given, one
// line each, to `fd`.
[[noreturn]] void work(size_t first, size_t count, size_t step,
                       const std::function<std::string(size_t)>& result_of, int fd)
{
    // The cancel flag is checked before each piece, so Ctrl-C stops the worker after the piece it
    // is on. A result that already ends in a newline gets no second one.
    for (size_t i = first; i < count && g_cli_cancel == 0; i += step) {
        std::string line = std::to_string(i) + '\t' + result_of(i);
        if (line.empty() || line.back() != '\n') {
            line += '\n';
        }
        // If the parent has gone or the pipe fails, the worker drops the pieces it has not done
        // yet.
        if (!write_all(fd, line)) {
            break;
        }
    }
    close(fd);
    // _exit skips the atexit handlers and the stdio flushing inherited from the parent, so the
    // child does not write the parent's buffered output a second time.
    _exit(0);
}

// Hands every complete line in the worker's buffer to `on_result`.
void take_lines(Worker& w, const std::function<void(size_t, const std::string&)>& on_result)
{
    // Example: pending "3\tok\n5\tfa" hands on (3, "ok") and keeps "5\tfa" until more bytes
    // arrive. A complete line without a tab is dropped.
    for (size_t newline; (newline = w.pending.find('\n')) != std::string::npos;) {
        std::string line = w.pending.substr(0, newline);
        w.pending.erase(0, newline + 1);
        size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            on_result(static_cast<size_t>(strtoull(line.c_str(), nullptr, 10)), line.substr(tab + 1));
        }
    }
}

}  // namespace

void run_in_workers(size_t count, int jobs, const std::function<std::string(size_t)>& result_of,
                    const std::function<void(size_t, const std::string&)>& on_result)
{
    // jobs below 1 counts as 1. With count 10 and jobs 4, worker 0 takes 0, 4 and 8, worker 1
    // takes 1, 5 and 9, and so on.
    const size_t step = static_cast<size_t>(jobs < 1 ? 1 : jobs);
    std::vector<Worker> workers;
    for (size_t j = 0; j < step && j < count; ++j) {
        int fds[2];
        if (pipe(fds) != 0) {
            perror("appliance-sim: pipe");
            break;
        }
        // Every stdio stream is flushed before fork so that buffered output is not written twice,
        // once by each process.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // The parent closes each write end right after fork, so no child holds another
            // worker's write end. Each pipe therefore reaches end of file when its own worker
            // exits.
            for (const Worker& w : workers) {
                close(w.fd);
            }
            work(j, count, step, result_of, fds[1]);
        }
        close(fds[1]);
        if (pid < 0) {
            perror("appliance-sim: fork");
            close(fds[0]);
            break;
        }
        workers.push_back({pid, fds[0], ""});
    }
    size_t open = workers.size();
    while (open > 0) {
        std::vector<struct pollfd> fds;
        for (const Worker& w : workers) {
            fds.push_back({w.fd, POLLIN, 0});
        }
        // Pipes that have closed appear with fd -1, which poll ignores.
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
            // Zero means the worker closed its end. A read error is handled the same way, and
            // either one ends that worker's stream.
            if (n <= 0) {
                close(workers[i].fd);
                workers[i].fd = -1;
                --open;
                continue;
            }
            workers[i].pending.append(buffer, static_cast<size_t>(n));
            take_lines(workers[i], on_result);
        }
    }
    // A descriptor is still open here only when poll failed with something other than EINTR.
    // waitpid is retried on EINTR so every started worker is reaped.
    for (const Worker& w : workers) {
        if (w.fd >= 0) {
            close(w.fd);
        }
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace applsim
