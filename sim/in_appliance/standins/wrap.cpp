// Wrapper of a real tool (cp, mv, xz, mount, ...) for fault injection. It is
// installed in place of the tool and knows the tool by argv[0]'s base name;
// the real program is kept at /.sim/real/<tool> inside the appliance.
// Each call is recorded and counted like any stand-in's; then:
//   - the configured failing call (fail_on_call) or a non-zero status by the
//     common rule (exit_code, exit_codes) ends the call with that status
//     without running the real program;
//   - a configured output is printed instead of running the real program;
//   - with "pause_at_byte=N" and "pause_ms=M" the real program runs as a
//     child whose standard output the wrapper passes on, stopping for M ms
//     once N bytes have gone through (a slow decompression, caught at a
//     chosen point); the wrapper ends with the child's status;
//   - with "pause_at_byte=N", "resume_after_writes=K" and
//     "resume_watch=PATH" it stops there until PATH has been written K times
//     since it stopped (K write calls; inotify on PATH's directory, so PATH
//     need not exist yet): a window held open until the caller has been
//     seen to act in it, however slow the machine;
//   - otherwise the real program runs as the wrapper's child, with the same
//     arguments and argv[0], and the wrapper ends the way it ended: with its
//     exit status, or killed by the same signal. The wrapper stays until the
//     real program has ended so that the call's end time is the program's.
//     Signals sent to the wrapper alone are passed on to the real program.
// With "kill_updater_in_copy_on_call=N" call N of cp writes the first half of
// its source file to its target (in place of the target, as cp overwrites
// it) and then kills the updater: a copy caught half done.
// A real program run as a child gets SIM_WRAPPED_CALL (see
// standin_runtime.h), so that the calls it makes count as made by the
// wrapper's call in the run's order of calls.
#include "sim/in_appliance/standins/standin_runtime.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// In the child, before it execs the real program.
void mark_wrapped_call()
{
    char ids[64];
    snprintf(ids, sizeof ids, "%ld %ld", static_cast<long>(getpid()), static_cast<long>(getppid()));
    setenv(standin::kWrappedCallVariable, ids, 1);
}

// Where the passed output stops, and until when.
struct Pause {
    unsigned long long at_byte = 0;
    long ms = 0;             // a time, when no writes are awaited
    long writes = 0;         // this many writes of `watched` since the stop
    std::string watched;
};

void pause_for(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Returns once `path` has been written `count` times from now on. The kernel
// merges a write's event into an unread one just like it, so a count can
// only come late, never early: each event counted stands for at least one
// write made after the watch was set.
void wait_for_writes(const std::string& path, long count)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_MODIFY) < 0) {
        perror("standin-wrap: watch");
        return;  // the output goes on: a run waiting for nothing would hang
    }
    alignas(inotify_event) char buffer[4096];
    while (count > 0) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && name == event->name) {
                --count;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(fd);
}

// Copies the child's output to our standard output, pausing once as `pause`
// says. Returns the status to exit with.
int pass_output_with_pause(const std::string& real, char** argv, const Pause& pause)
{
    const unsigned long long pause_at = pause.at_byte;
    int fds[2];
    if (pipe(fds) != 0) {
        perror("standin-wrap: pipe");
        return 127;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("standin-wrap: fork");
        return 127;
    }
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        mark_wrapped_call();
        execv(real.c_str(), argv);
        fprintf(stderr, "standin-wrap: cannot run the real program %s: %s\n", real.c_str(), strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    unsigned long long passed = 0;
    bool paused = false;
    char buffer[65536];
    bool output_ok = true;
    for (;;) {
        size_t want = sizeof buffer;
        if (!paused && pause_at - passed < want) {
            want = static_cast<size_t>(pause_at - passed);
        }
        if (!paused && want == 0) {
            if (pause.writes > 0) {
                wait_for_writes(pause.watched, pause.writes);
            } else {
                pause_for(pause.ms);
            }
            paused = true;
            continue;
        }
        ssize_t n = read(fds[0], buffer, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output_ok = output_ok && write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n));
        passed += static_cast<unsigned long long>(n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!output_ok) {
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "cp [-OPTIONS] SOURCE TARGET": the first half of SOURCE written to TARGET,
// or into it under the source's name when TARGET is a directory.
void copy_half(int argc, char** argv)
{
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') {
            operands.emplace_back(argv[i]);
        }
    }
    if (operands.size() != 2) {
        fprintf(stderr, "standin-wrap: no single source and target to copy half of\n");
        return;
    }
    std::string target = operands[1];
    struct stat st {};
    if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        target.push_back('/');
        target.append(standin::base_name(operands[0]));
    }
    // A source that cannot be read fails cp before it touches the target.
    int in = open(operands[0].c_str(), O_RDONLY | O_CLOEXEC);
    int out = in < 0 ? -1 : open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in >= 0 && out >= 0 && fstat(in, &st) == 0) {
        std::vector<char> half(static_cast<size_t>(st.st_size / 2));
        ssize_t n = read(in, half.data(), half.size());
        if (n > 0 && !write_all(out, half.data(), static_cast<size_t>(n))) {
            perror("standin-wrap: write");
        }
    }
    if (in >= 0) {
        close(in);
    }
    if (out >= 0) {
        close(out);
    }
}

int remove_one(const char* path, const struct stat*, int, struct FTW*)
{
    if (remove(path) != 0) {
        fprintf(stderr, "standin-wrap: remove %s: %s\n", path, strerror(errno));
    }
    return 0;
}

// "rm -rf DIR": the first `count` entries of DIR in the order readdir gives
// them, each as rm would take it (a subdirectory with all it holds). The
// names are read before the first goes, as rm's tree walk does, so that a
// removal cannot change which entry comes next.
void remove_first_entries(int argc, char** argv, long long count)
{
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') {
            operands.emplace_back(argv[i]);
        }
    }
    DIR* dir = operands.size() == 1 ? opendir(operands[0].c_str()) : nullptr;
    if (dir == nullptr) {
        fprintf(stderr, "standin-wrap: no single directory to take entries from\n");
        return;
    }
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    for (size_t i = 0; i < names.size() && static_cast<long long>(i) < count; ++i) {
        nftw((operands[0] + "/" + names[i]).c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    }
}

volatile sig_atomic_t g_child = 0;

void pass_on(int signal_number)
{
    if (g_child > 0) {
        kill(static_cast<pid_t>(g_child), signal_number);
    }
}

// Runs the real program as a child and returns its exit status; when it was
// killed, the wrapper records its end and dies of the same signal, so that
// the caller sees what it would have seen running the program itself.
int run_real(const std::string& real, char** argv, const std::string& tool)
{
    // Set before the fork: exec gives the child the default handlers back.
    struct sigaction action = {};
    action.sa_handler = pass_on;
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
        sigaction(signal_number, &action, nullptr);
    }
    pid_t child = fork();
    if (child < 0) {
        perror("standin-wrap: fork");
        return 127;
    }
    if (child == 0) {
        mark_wrapped_call();
        execv(real.c_str(), argv);
        fprintf(stderr, "%s: cannot run the real program %s: %s\n", tool.c_str(), real.c_str(), strerror(errno));
        _exit(127);
    }
    g_child = child;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            perror("standin-wrap: waitpid");
            return 127;
        }
    }
    if (WIFSIGNALED(status)) {
        int signal_number = WTERMSIG(status);
        standin::record_call_end();
        fflush(nullptr);
        signal(signal_number, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal_number);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(signal_number);
        return 128 + signal_number;  // a signal that does not end a process
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 1) {
        return 127;
    }
    standin::Call call(standin::base_name(argv[0]), argc, argv);
    long long kill_in_copy = atoll(call.extra("kill_updater_in_copy_on_call", "0").c_str());
    if (kill_in_copy > 0 && call.number() == kill_in_copy) {
        copy_half(argc, argv);
        standin::kill_updater_now(call.tool(), call.number());
    }
    long long kill_in_removal = atoll(call.extra("kill_updater_in_removal_on_call", "0").c_str());
    if (kill_in_removal > 0 && call.number() == kill_in_removal) {
        remove_first_entries(argc, argv, atoll(call.extra("kill_after_entries", "1").c_str()));
        standin::kill_updater_now(call.tool(), call.number());
    }
    int status = call.normal_status();
    if (status != 0) {
        call.print_configured_output();
        fprintf(stderr, "%s: failing call %lld as configured\n", call.tool().c_str(), call.number());
        return status;
    }
    if (call.print_configured_output()) {
        return 0;
    }
    std::string real = standin::sim_path("real", call.tool());
    fflush(nullptr);
    if (call.has_extra("pause_at_byte")) {
        Pause pause;
        pause.at_byte = strtoull(call.extra("pause_at_byte").c_str(), nullptr, 10);
        pause.ms = atol(call.extra("pause_ms", "0").c_str());
        pause.writes = atol(call.extra("resume_after_writes", "0").c_str());
        pause.watched = call.extra("resume_watch");
        return pass_output_with_pause(real, argv, pause);
    }
    return run_real(real, argv, call.tool());
}
