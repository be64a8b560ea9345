#include "sim/appliance/appliance_namespace.h"

#include "lib/proc.h"
#include "lib/raii.h"
#include "sim/appliance/appliance_mounts.h"
#include "sim/host/host_files.h"
#include "sim/in_appliance/i386/i386_exec.h"
#include "sim/appliance/loop_device.h"
#include "sim/appliance/run_report.h"
#include "sim/appliance/syscall_supervisor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace applsim {

namespace {

using Clock = std::chrono::steady_clock;

long ms_until(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<long>(left);
}

[[noreturn]] void fail(int report_fd, const std::string& what)
{
    report_line(report_fd, "error", what);
    _exit(1);
}

struct ChildSetup {
    const RunPlan* plan;
    sigset_t original_mask;
    int stdout_fd;
    int stderr_fd;
    int error_fd;  // receives errno when exec fails (close-on-exec)
    bool linux32;  // exec with the 32-bit personality
    uint64_t open_files_limit;  // RLIMIT_NOFILE to exec with; 0: unchanged
    bool sigchld_ignored;       // exec with SIGCHLD ignored
    int syscall_channel = -1;  // to the system-call supervisor; -1: none
};

// In the forked child: become a process of the appliance and exec.
[[noreturn]] void exec_in_appliance(const ChildSetup& setup, const std::vector<std::string>& argv,
                                    const std::string& program, const std::string& cwd)
{
    // An ignored SIGCHLD survives exec; a handled one would not.
    signal(SIGCHLD, setup.sigchld_ignored ? SIG_IGN : SIG_DFL);
    sigprocmask(SIG_SETMASK, &setup.original_mask, nullptr);
    int err = 0;
    if (chroot(setup.plan->root.c_str()) != 0 || chdir(cwd.c_str()) != 0) {
        err = errno;
    }
    int null_fd = open("/dev/null", O_RDONLY);
    if (err == 0 && (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(setup.stdout_fd, 1) < 0 ||
                     dup2(setup.stderr_fd, 2) < 0)) {
        err = errno;
    }
    if (err == 0 && setup.linux32 && personality(PER_LINUX32) < 0) {
        err = errno;
    }
    // Before the descriptor limit, which may leave no descriptor to read it.
    const bool i386 = err == 0 && is_i386_elf(program.c_str());
    if (err == 0 && setup.open_files_limit > 0) {
        // Set last: the steps above still need their descriptors.
        struct rlimit limit = {setup.open_files_limit, setup.open_files_limit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            err = errno;
        }
    }
    if (err == 0) {
        // Everything else the init holds closes at exec; the error pipe is
        // already close-on-exec.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        umask(022);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C"};
        env.insert(env.end(), setup.plan->env.begin(), setup.plan->env.end());
        std::vector<char*> envp;
        for (const std::string& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        // Last: nothing above may meet the supervisor's answers (the older
        // kernel's among them).
        if (setup.syscall_channel >= 0 && !hand_calls_to_supervisor(setup.plan->syscall_rules, setup.syscall_channel)) {
            err = errno != 0 ? errno : EIO;
        }
        if (err == 0) {
            exec_program(program.c_str(), args.data(), envp.data(), i386);
            err = errno;
        }
    }
    ssize_t ignored = write(setup.error_fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// Forks a process of the appliance; returns its pid, or -1 with `error` set
// when it could not be started.
pid_t spawn(ChildSetup setup, const std::string& program, const std::vector<std::string>& argv,
            const std::string& cwd, std::string* error)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        *error = errno_text("pipe");
        return -1;
    }
    unique_fd error_read(pipe_fds[0]), error_write(pipe_fds[1]);
    setup.error_fd = error_write.get();
    pid_t pid = fork();
    if (pid < 0) {
        *error = errno_text("fork");
        return -1;
    }
    if (pid == 0) {
        exec_in_appliance(setup, argv, program, cwd);
    }
    error_write.reset();
    int child_errno = 0;
    ssize_t n;
    while ((n = read(error_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        waitpid(pid, nullptr, 0);
        *error = "cannot start " + program + " in " + cwd + ": " + strerror(child_errno);
        return -1;
    }
    return pid;
}

struct Companion {
    pid_t pid = -1;
    unique_fd output;  // kept open so a late write cannot kill it with SIGPIPE
    int status = -1;
    bool done = false;
};

// Waits until the companion printed its "ready" line.
bool wait_ready(Companion* companion, Clock::time_point deadline, std::string* error)
{
    std::string seen;
    while (seen.find("ready\n") == std::string::npos) {
        struct pollfd pfd = {companion->output.get(), POLLIN, 0};
        int rc = poll(&pfd, 1, static_cast<int>(ms_until(deadline)));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            *error = "companion did not get ready in time";
            return false;
        }
        char buffer[256];
        ssize_t n = read(companion->output.get(), buffer, sizeof buffer);
        if (n <= 0) {
            *error = "companion ended before it was ready: " + seen;
            return false;
        }
        seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

struct InitState {
    pid_t program = -1;
    pid_t call_supervisor = -1;  // the system-call supervisor, when the run has one
    int program_status = 0;
    bool program_done = false;
    std::vector<Companion> companions;
};

void record_end(InitState* state, pid_t pid, int status)
{
    if (pid == state->program) {
        state->program_status = status;
        state->program_done = true;
    }
    for (Companion& c : state->companions) {
        if (c.pid == pid) {
            c.status = status;
            c.done = true;
        }
    }
}

// Reaps every child that has ended (orphans of the program land here too).
void reap(InitState* state)
{
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return;
        }
        record_end(state, pid, status);
    }
}

// Blocks until no child is left.
void reap_all(InitState* state)
{
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid > 0) {
            record_end(state, pid, status);
        } else if (errno != EINTR) {
            return;
        }
    }
}

// Waits for SIGCHLD until `done` holds or the deadline passes; `done` may
// move the deadline (it is looked at again after each call).
template <typename Done>
bool wait_until(InitState* state, const Clock::time_point& deadline, Done done)
{
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    for (;;) {
        reap(state);
        if (done()) {
            return true;
        }
        long left = ms_until(deadline);
        if (left == 0) {
            return false;
        }
        long slice = left < 50 ? left : 50;
        struct timespec ts = {slice / 1000, (slice % 1000) * 1000000L};
        sigtimedwait(&chld, nullptr, &ts);
    }
}

// The processes still alive now that the program has ended, other than this
// init and the companions with whatever they started: what the run left
// behind, as "name pid". A process that has already ended (a zombie waiting
// for this init) is gone and does not count.
std::vector<std::string> processes_left(const RunPlan& plan, const InitState& state)
{
    struct Process {
        pid_t parent = 0;
        std::string name;
    };
    std::map<pid_t, Process> table;
    for (const std::string& name : directory_names(plan.root + "/proc")) {
        char* end = nullptr;
        long pid = strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || *end != '\0' || pid == 1 || pid == state.call_supervisor) {
            continue;
        }
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        std::optional<std::string> stat = read_file(plan.root + "/proc/" + name + "/stat");
        size_t close = stat ? stat->rfind(')') : std::string::npos;
        size_t open = stat ? stat->find('(') : std::string::npos;
        if (close == std::string::npos || open == std::string::npos || close + 4 > stat->size()) {
            continue;
        }
        char run_state = (*stat)[close + 2];
        if (run_state == 'Z' || run_state == 'X') {
            continue;
        }
        table[static_cast<pid_t>(pid)] = {static_cast<pid_t>(atol(stat->c_str() + close + 4)),
                                          stat->substr(open + 1, close - open - 1)};
    }
    auto of_a_companion = [&](pid_t pid) {
        for (int depth = 0; pid > 1 && depth < 64; ++depth) {
            for (const Companion& c : state.companions) {
                if (c.pid == pid) {
                    return true;
                }
            }
            auto found = table.find(pid);
            if (found == table.end()) {
                return false;
            }
            pid = found->second.parent;
        }
        return false;
    };
    std::vector<std::string> left;
    for (const auto& [pid, process] : table) {
        if (!of_a_companion(pid)) {
            left.push_back(process.name + " " + std::to_string(pid));
        }
    }
    return left;
}

// The appliance's name for a mounted device: the node of one of its images,
// else the numbers.
std::string device_name(const RunPlan& plan, const std::vector<dev_t>& devices, dev_t device)
{
    for (size_t i = 0; i < devices.size() && i < plan.images.size(); ++i) {
        if (devices[i] == device && !plan.images[i].node.empty()) {
            return plan.images[i].node;
        }
    }
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

void report_outcome(const RunPlan& plan, const std::vector<dev_t>& devices, InitState* state,
                    const std::map<int, MountEntry>& mounts_before, int flag_fd, int report_fd)
{
    for (const auto& [id, entry] : mount_table_snapshot()) {
        if (mounts_before.count(id) == 0) {
            std::string inside = entry.point == plan.root ? "/" : entry.point;
            if (inside.rfind(plan.root + "/", 0) == 0) {
                inside = inside.substr(plan.root.size());
            }
            report_line(report_fd, "mount_left", inside);
            report_line(report_fd, "mount_left_device", device_name(plan, devices, entry.device));
        }
    }
    int semid = semget(kBootSemaphoreKey, 0, 0);
    if (semid >= 0) {
        report_line(report_fd, "semaphore", std::to_string(semctl(semid, 0, GETVAL)));
    }
    if (flag_fd >= 0) {
        std::string written;
        char buffer[4096];
        ssize_t n;
        while ((n = read(flag_fd, buffer, sizeof buffer)) > 0) {
            written.append(buffer, static_cast<size_t>(n));
        }
        report_line(report_fd, "install_flag", written);
    }
    for (const Companion& c : state->companions) {
        report_line(report_fd, "companion", std::to_string(c.done ? c.status : -1));
    }
}

// Forks the system-call supervisor inside the appliance (its root, its /proc)
// and gives the program's end of their socket in `channel`; -1 on failure.
pid_t start_call_supervisor(const RunPlan& plan, int report_fd, unique_fd* channel)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return -1;
    }
    unique_fd ours(ends[0]), theirs(ends[1]);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        theirs.reset();
        if (chroot(plan.root.c_str()) != 0 || chdir("/") != 0) {
            _exit(1);
        }
        supervise_calls(plan.syscall_rules, ours.get(), report_fd);
    }
    if (pid > 0) {
        *channel = std::move(theirs);
    }
    return pid;
}

[[noreturn]] void init_main(const RunPlan& plan, const std::vector<dev_t>& devices, int report_fd, int life_fd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct pollfd life = {life_fd, POLLIN, 0};
    if (poll(&life, 1, 0) != 0) {
        _exit(1);  // the supervisor is already gone
    }
    close(life_fd);
    // SIGCHLD stays pending for sigtimedwait; the no-op handler makes sure
    // the kernel never discards it for this init process.
    signal(SIGCHLD, [](int) {});
    ChildSetup setup{&plan, {}, -1, -1, -1, false, 0, false, -1};
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &setup.original_mask);

    std::string error;
    if (!build_appliance_mounts(plan, devices, &error)) {
        fail(report_fd, error);
    }
    unique_fd out(open(plan.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    unique_fd err(open(plan.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out || !err) {
        fail(report_fd, errno_text("open output files"));
    }
    unique_fd flag;
    if (plan.install_flag == InstallFlag::Counter) {
        std::string path = plan.root + "/proc/sys/kernel/vexa_install_flag";
        flag.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }

    InitState state;
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < plan.companions.size(); ++i) {
        const CompanionRequest& request = plan.companions[i];
        int fds[2];
        if (request.argv.empty() || pipe2(fds, O_CLOEXEC) != 0) {
            fail(report_fd, "bad companion " + std::to_string(i));
        }
        unique_fd read_end(fds[0]), write_end(fds[1]);
        unique_fd log(open((plan.companion_log_prefix + std::to_string(i)).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ChildSetup companion_setup = setup;
        companion_setup.stdout_fd = write_end.get();
        companion_setup.stderr_fd = log ? log.get() : err.get();
        Companion companion;
        companion.pid = spawn(companion_setup, request.argv[0], request.argv, "/", &error);
        if (companion.pid < 0) {
            fail(report_fd, error);
        }
        companion.output = std::move(read_end);
        state.companions.push_back(std::move(companion));
        if (request.wait_ready && !wait_ready(&state.companions.back(), start + std::chrono::seconds(10), &error)) {
            fail(report_fd, error);
        }
    }

    std::map<int, MountEntry> mounts_before = mount_table_snapshot();
    setup.stdout_fd = out.get();
    setup.stderr_fd = err.get();
    setup.linux32 = plan.linux32;
    setup.open_files_limit = plan.open_files_limit;
    setup.sigchld_ignored = plan.sigchld_ignored;
    unique_fd channel;
    if (!plan.syscall_rules.empty()) {
        state.call_supervisor = start_call_supervisor(plan, report_fd, &channel);
        if (state.call_supervisor < 0) {
            fail(report_fd, errno_text("start the system-call supervisor"));
        }
        setup.syscall_channel = channel.get();
    }
    const Clock::time_point program_start = Clock::now();
    state.program = spawn(setup, plan.program, plan.argv, plan.cwd, &error);
    channel.reset();  // a program that never got to hand its calls over ends the supervisor
    if (state.program < 0) {
        fail(report_fd, error);
    }
    report_line(report_fd, "started");
    Clock::time_point deadline = program_start + std::chrono::milliseconds(plan.timeout_ms);
    bool triggered = plan.timeout_trigger.empty();
    bool finished = wait_until(&state, deadline, [&] {
        if (!triggered && access((plan.root + plan.timeout_trigger).c_str(), F_OK) == 0) {
            triggered = true;
            deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(plan.timeout_after_trigger_ms));
        }
        return state.program_done;
    });
    auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - program_start).count();
    if (!finished) {
        report_line(report_fd, "timeout");
        kill(-1, SIGKILL);  // from the namespace's init: everything in the namespace
        wait_until(&state, Clock::now() + std::chrono::seconds(5), [&] { return state.program_done; });
    }
    if (finished) {
        for (const std::string& process : processes_left(plan, state)) {
            report_line(report_fd, "proc_left", process);
        }
    }
    report_line(report_fd, "run_us", std::to_string(run_us));
    report_line(report_fd, "exit", std::to_string(state.program_status));

    // Companions get a moment to finish their last poll, then everything goes.
    for (const Companion& c : state.companions) {
        if (!c.done) {
            kill(c.pid, SIGTERM);
        }
    }
    wait_until(&state, Clock::now() + std::chrono::seconds(1), [&] {
        for (const Companion& c : state.companions) {
            if (!c.done) {
                return false;
            }
        }
        return true;
    });
    kill(-1, SIGKILL);
    reap_all(&state);
    report_outcome(plan, devices, &state, mounts_before, flag.get(), report_fd);
    report_line(report_fd, "end");
    _exit(0);
}

}  // namespace

void supervisor_main(const RunPlan& plan, pid_t host_pid, int report_fd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != host_pid) {
        _exit(1);
    }
    std::vector<AttachedLoop> loops(plan.images.size());
    std::vector<dev_t> devices;
    for (size_t i = 0; i < plan.images.size(); ++i) {
        std::string error;
        if (!loop_attach(plan.images[i].image, plan.images[i].read_only, &loops[i], &error)) {
            fail(report_fd, error);
        }
        report_line(report_fd, "loop", std::to_string(loops[i].number) + " " + plan.images[i].image);
        devices.push_back(loops[i].rdev);
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID) != 0) {
        fail(report_fd, errno_text("unshare"));
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail(report_fd, errno_text("make / private"));
    }
    int life[2];
    if (pipe2(life, O_CLOEXEC) != 0) {
        fail(report_fd, errno_text("pipe"));
    }
    pid_t init = fork();
    if (init < 0) {
        fail(report_fd, errno_text("fork"));
    }
    if (init == 0) {
        close(life[1]);
        loops.clear();  // the supervisor alone holds the devices
        init_main(plan, devices, report_fd, life[0]);
    }
    close(life[0]);
    int status = 0;
    (void)proc_waitpid(init, &status);
    // Leaving closes the loop devices; with the namespace gone they detach.
    _exit(0);
}

}  // namespace applsim
