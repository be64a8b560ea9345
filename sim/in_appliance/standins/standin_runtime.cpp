#include "sim/in_appliance/standins/standin_runtime.h"

#include <csignal>

#include "lib/raii.h"
#include "sim/in_appliance/standins/standin_protocol.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace standin {
namespace {

std::string control_root()
{
    const char* root = getenv("SIM_ROOT");
    return (root != nullptr && *root != '\0') ? root : "/";
}

void make_area(std::string_view area)
{
    std::string sim = control_root() + "/.sim";
    mkdir(sim.c_str(), 0755);
    mkdir((sim + "/" + std::string(area)).c_str(), 0755);
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string read_fd(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

void append_locked(const std::string& path, std::string_view record)
{
    unique_fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || flock(fd.get(), LOCK_EX) != 0 || !write_all(fd.get(), record)) {
        fprintf(stderr, "stand-in: cannot record the call in %s: %s\n", path.c_str(), strerror(errno));
    }
}

// Appends `order` to the run's order across all tools (ROOT/.sim/order)
// with one write under that file's lock.
void append_order(std::string_view tool, const std::string& order)
{
    std::string path = sim_path("", "order");
    unique_fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || flock(fd.get(), LOCK_EX) != 0 || !write_all(fd.get(), order)) {
        fprintf(stderr, "%.*s: cannot record the call in %s: %s\n", static_cast<int>(tool.size()),
                tool.data(), path.c_str(), strerror(errno));
    }
}

// Appends the record with one write under the file's lock, so records of
// concurrent calls never interleave. Returns the record's index (the number
// of records before it), counted under the same lock so that the times
// written at the call's end find their record; -1 when it was not written.
// The call's line in the run's order is written under the same lock too, so
// that the tool's calls stand in the order as they stand in its records.
long long append_record(std::string_view tool, const std::string& record, const std::string& order)
{
    make_area("calls");  // and the .sim directory the order lives in
    std::string path = sim_path("calls", tool);
    unique_fd fd(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || flock(fd.get(), LOCK_EX) != 0) {
        fprintf(stderr, "%.*s: cannot record the call in %s: %s\n", static_cast<int>(tool.size()),
                tool.data(), path.c_str(), strerror(errno));
        append_order(tool, order);
        return -1;
    }
    // Every record is one line: escape() leaves no newline inside one.
    std::string before = read_fd(fd.get());
    long long index = std::count(before.begin(), before.end(), '\n');
    if (!write_all(fd.get(), record)) {
        fprintf(stderr, "%.*s: cannot record the call in %s: %s\n", static_cast<int>(tool.size()),
                tool.data(), path.c_str(), strerror(errno));
        index = -1;
    }
    append_order(tool, order);
    return index;
}

// The process that made this call, for the run's order: the parent, except
// that a wrapper's real program stands for the wrapper that runs it as a
// child (standin-wrap names both in SIM_WRAPPED_CALL, "<program> <wrapper>"),
// so that a call a wrapped shell makes has the shell's call as its parent,
// as when the wrapper gave its place to the real program.
long calling_process()
{
    pid_t parent = getppid();
    const char* wrapped = getenv(kWrappedCallVariable);
    long program = 0;
    long wrapper = 0;
    if (wrapped != nullptr && sscanf(wrapped, "%ld %ld", &program, &wrapper) == 2 && program == parent &&
        wrapper > 0) {
        return wrapper;
    }
    return parent;
}

// The name and the parent of a process, from /proc/<pid>/stat: "pid (comm)
// state ppid ..."; the name may hold blanks and parentheses, so it ends at
// the last ')'.
bool name_and_parent(pid_t pid, std::string* name, pid_t* parent)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    *name = stat.substr(open + 1, close - open - 1);
    char state = 0;
    long ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) {
        return false;
    }
    *parent = static_cast<pid_t>(ppid);
    return true;
}

// The updater that started this call: the outermost ancestor named
// "updater", so that a call made by its extraction child (a forked copy of
// the same name) still reaches the run itself. The walk passes every process
// in between, wrappers and the real programs they run as children alike
// (neither is named "updater"). 0 when there is none.
pid_t updater_ancestor()
{
    pid_t found = 0;
    pid_t pid = getppid();
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        std::string name;
        pid_t parent = 0;
        if (!name_and_parent(pid, &name, &parent)) {
            break;
        }
        if (name == "updater") {
            found = pid;
        }
        pid = parent;
    }
    return found;
}

// An interruption at this command: the updater dies as a crash or the
// out-of-memory killer would end it, before the command does anything.
[[noreturn]] void kill_updater_and_exit(const std::string& tool, long long number)
{
    pid_t updater = updater_ancestor();
    if (updater == 0 || kill(updater, SIGKILL) != 0) {
        fprintf(stderr, "%s: call %lld: no updater to kill among the callers\n", tool.c_str(), number);
        record_call_end();
        fflush(nullptr);
        _exit(127);
    }
    record_call_end();
    fflush(nullptr);
    _exit(128 + SIGKILL);
}

// What the end of the call needs, kept outside the Call object: the process
// may end by exit() from anywhere, after main's objects are gone.
struct CallTiming {
    char tool[256] = {};
    long long index = -1;
    int64_t start_ns = 0;
    bool recorded = false;
};
CallTiming g_timing;

void sleep_ms(int ms)
{
    if (ms <= 0) {
        return;
    }
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::string current_directory()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

}  // namespace

int64_t monotonic_ns()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void kill_updater_now(const std::string& tool, long long number)
{
    kill_updater_and_exit(tool, number);
}

void record_call_end()
{
    if (g_timing.recorded || g_timing.index < 0) {
        return;
    }
    g_timing.recorded = true;
    int64_t end = monotonic_ns();
    make_area("times");
    append_locked(sim_path("times", g_timing.tool),
                  time_record(static_cast<uint64_t>(g_timing.index), g_timing.start_ns, end));
}

std::string sim_path(std::string_view area, std::string_view name)
{
    std::string root = control_root();
    if (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    if (root == "/") {
        root.clear();
    }
    std::string dir = root + "/.sim/";
    if (!area.empty()) {
        dir += std::string(area) + "/";
    }
    return dir + std::string(name);
}

std::string base_name(std::string_view path)
{
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string read_file(const std::string& path)
{
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd ? read_fd(fd.get()) : std::string();
}

bool update_state(std::string_view name, const std::function<void(std::string&)>& change)
{
    make_area("state");
    std::string path = sim_path("state", name);
    unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || flock(fd.get(), LOCK_EX) != 0) {
        return false;
    }
    std::string text = read_fd(fd.get());
    change(text);
    return ftruncate(fd.get(), 0) == 0 && lseek(fd.get(), 0, SEEK_SET) == 0 && write_all(fd.get(), text);
}

std::string read_state(std::string_view name)
{
    return read_file(sim_path("state", name));
}

long long bump_counter(std::string_view name)
{
    long long value = 0;
    bool kept = update_state(name, [&value](std::string& text) {
        value = to_number(text.substr(0, text.find('\n')), 0) + 1;
        text = std::to_string(value) + "\n";
    });
    return kept ? value : 0;
}

int list_entry(std::string_view list, long long index, int fallback)
{
    long long position = 1;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        if (position == index) {
            return static_cast<int>(to_number(list.substr(start, end - start), fallback));
        }
        ++position;
        start = end + 1;
    }
    return fallback;
}

namespace {

// A call held open until the scenario has seen what it waits for: no
// deadline of its own, the run's timeout ends a hold that is never released.
void wait_until_exists(const std::string& path)
{
    struct stat st;
    while (stat(path.c_str(), &st) != 0) {
        sleep_ms(1);
    }
}

}  // namespace

Call::Call(std::string tool, int argc, char** argv) : tool_(std::move(tool))
{
    const int64_t start = monotonic_ns();
    std::vector<std::string> full_argv;
    for (int i = 0; i < argc; ++i) {
        full_argv.emplace_back(argv[i]);
        if (i > 0) {
            args_.emplace_back(argv[i]);
        }
    }
    behaviour_ = parse_control(read_file(sim_path("ctl", tool_)));
    std::string cwd = current_directory();
    long long index = append_record(tool_, call_record(cwd, full_argv),
                                    order_record(tool_, getpid(), calling_process(), cwd, full_argv));
    if (index >= 0 && tool_.size() < sizeof g_timing.tool) {
        memcpy(g_timing.tool, tool_.c_str(), tool_.size() + 1);
        g_timing.index = index;
        g_timing.start_ns = start;
        atexit(record_call_end);
    }
    number_ = bump_counter(tool_);
    long long kill_on = to_number(extra("kill_updater_on_call"), 0);
    if (kill_on > 0 && number_ == kill_on) {
        kill_updater_and_exit(tool_, number_);
    }
    std::string hold = extra("hold_until_exists");
    if (!hold.empty()) {
        wait_until_exists(control_root() + hold);
    }
    sleep_ms(behaviour_.delay_ms);
    if (behaviour_.fail_on_call > 0 && number_ == behaviour_.fail_on_call) {
        fprintf(stderr, "%s: failing call %lld as configured\n", tool_.c_str(), number_);
        fflush(nullptr);
        exit(behaviour_.fail_exit_code);
    }
    // A tool that dies of a signal: its caller sees no exit code at all.
    int signal_number = atoi(extra("kill_self_signal", "0").c_str());
    if (signal_number > 0) {
        record_call_end();
        fflush(nullptr);
        signal(signal_number, SIG_DFL);
        raise(signal_number);
    }
}

std::string Call::extra(std::string_view key, std::string_view fallback) const
{
    return extra_value(behaviour_, key, fallback);
}

bool Call::has_extra(std::string_view key) const
{
    return standin::has_extra(behaviour_, key);
}

int Call::normal_status() const
{
    return list_entry(extra("exit_codes"), number_, behaviour_.exit_code);
}

bool Call::print_configured_output() const
{
    if (has_extra("error_output")) {
        std::string text = extra("error_output");
        fwrite(text.data(), 1, text.size(), stderr);
    }
    if (!behaviour_.has_output) {
        return false;
    }
    fwrite(behaviour_.output.data(), 1, behaviour_.output.size(), stdout);
    return true;
}

}  // namespace standin
