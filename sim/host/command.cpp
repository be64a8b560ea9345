/*
 * Runs a host program with its standard output and standard error captured through two pipes, then
 * waits for it and keeps the raw wait status. A caller can test the result and turn it into a
 * one-line message.
 */
#include "sim/host/command.h"

#include "lib/proc.h"
#include "lib/raii.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace applsim {

bool CommandResult::ok() const
{
    // -1 means the program never ran or could not be waited for, and WIFEXITED must not be applied
    // to it.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string CommandResult::describe() const
{
    std::string text;
    if (status == -1) {
        text = "could not run";
    } else if (WIFEXITED(status)) {
        text = "exit " + std::to_string(WEXITSTATUS(status));
    } else {
        text = "signal " + std::to_string(WTERMSIG(status));
    }
    // Tools such as debugfs print a banner first; the last line is the one
    // that says what went wrong.
    std::string trimmed = err;
    // Example: err "banner\nfoo: not found\n\n" with exit code 1 gives "exit 1: foo: not found".
    while (!trimmed.empty() && trimmed.back() == '\n') {
        trimmed.pop_back();
    }
    size_t nl = trimmed.find_last_of('\n');
    std::string last = (nl == std::string::npos) ? trimmed : trimmed.substr(nl + 1);
    if (!last.empty()) {
        text += ": " + last;
    }
    return text;
}

namespace {

// Reads both pipes until they close, so a chatty tool never blocks on a full pipe.
void collect(int out_fd, int err_fd, std::string* out, std::string* err)
{
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {out, err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // A side that has closed has fd -1, which poll skips and reports with revents 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv)
{
    CommandResult result;
    if (argv.empty()) {
        return result;
    }
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC closes the original pipe ends at exec. The copies that dup2 makes on 1 and 2 do
    // not carry the flag, so only those survive.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    unique_fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    unique_fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        return result;
    }
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
        }
        dup2(out_write.get(), 1);
        dup2(err_write.get(), 2);
        // Closing every descriptor from 3 up leaves the tool only stdin, stdout and stderr.
        close_range(3, ~0U, 0);
        execvp(args[0], args.data());
        // Code 127 when execvp fails, the same code shells use for a command that is not found.
        // The status then records an exit, not -1.
        _exit(127);
    }
    // The parent must drop its write ends before reading; otherwise the pipes never reach end of
    // file and collect would wait forever.
    out_write.reset();
    err_write.reset();
    collect(out_read.get(), err_read.get(), &result.out, &result.err);
    int status = 0;
    // When waiting fails, status stays -1 even though the output has been collected.
    if (proc_waitpid(pid, &status) < 0) {
        return result;
    }
    result.status = status;
    return result;
}

}  // namespace applsim
