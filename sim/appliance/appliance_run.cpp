#include "sim/appliance/appliance_run.h"

#include "lib/proc.h"
#include "sim/appliance/appliance.h"
#include "sim/appliance/appliance_namespace.h"
#include "sim/host/host_files.h"
#include "sim/appliance/loop_device.h"
#include "sim/appliance/run_plan.h"
#include "sim/appliance/run_report.h"
#include "sim/appliance/sanitizer_reports.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace applsim {

CompanionRequest hold_boot_semaphore(int ms, const std::string& before_release)
{
    // The optional step goes last, so the companion receives it after the duration only when it is
    // non-empty.
    CompanionRequest request{{kCompanionPath, "hold-sem", std::to_string(ms)}, true};
    if (!before_release.empty()) {
        request.argv.push_back(before_release);
    }
    return request;
}

CompanionRequest hold_boot_semaphore_until_waited(const std::string& before_release)
{
    CompanionRequest request{{kCompanionPath, "hold-sem-waited"}, true};
    if (!before_release.empty()) {
        request.argv.push_back(before_release);
    }
    return request;
}

CompanionRequest remove_boot_semaphore_when_waited()
{
    return {{kCompanionPath, "remove-sem-waited"}, true};
}

CompanionRequest mount_on_record(const std::string& record, const std::string& device)
{
    return {{kCompanionPath, "mount-on-record", record, device}, true};
}

CompanionRequest busy_mount_on_record(const std::string& record, const std::string& device)
{
    return {{kCompanionPath, "busy-mount-on-record", record, device}, true};
}

CompanionRequest leftover_mount(const std::string& device, const std::string& point)
{
    return {{kCompanionPath, "leftover-mount", device, point}, true};
}

CompanionRequest poll_progress(const std::string& outfile, int interval_ms)
{
    return {{kCompanionPath, "poll-progress", outfile, std::to_string(interval_ms)}, true};
}

CompanionRequest hold_file_lock(const std::string& path)
{
    return {{kCompanionPath, "hold-lock", path}, true};
}

CompanionRequest signal_forked_copy(const std::string& name, int signal, const std::string& when_exists)
{
    return {{kCompanionPath, "signal-forked", name, std::to_string(signal), when_exists}, true};
}

CompanionRequest signal_program(const std::string& name, int signal, const std::string& when_exists,
                                const std::string& once_ended)
{
    CompanionRequest request{{kCompanionPath, "signal-program", name, std::to_string(signal), when_exists}, true};
    if (!once_ended.empty()) {
        request.argv.push_back(once_ended);
    }
    return request;
}

CompanionRequest mount_before_start(const std::string& device)
{
    return {{kCompanionPath, "mount-now", device}, true};
}

RunRequest with_syscall_trace(RunRequest request, const std::string& prefix)
{
    // Only the first wrapper records the real program, so stacked wrappers keep shipped_program
    // naming what the request originally ran.
    if (request.shipped_program.empty()) {
        request.shipped_program = request.program;
    }
    // strace follows forks into one file per process named after `prefix`, shows the paths behind
    // descriptors, stays quiet and keeps strings up to 4096 bytes. It traces only opens, writes,
    // syncs, closes and renames; the original program and its arguments follow "--".
    std::vector<std::string> args = {
        "-ff", "-y", "-qq", "-s", "4096", "-o", prefix, "-e",
        "trace=open,openat,creat,write,writev,pwrite64,pwritev,pwritev2,fsync,fdatasync,close,rename,renameat,"
        "renameat2",
        "--", request.program};
    args.insert(args.end(), request.args.begin(), request.args.end());
    request.program = "/usr/bin/strace";
    // Any argv0 override is dropped so that it is not applied to the wrapper.
    request.argv0.clear();
    request.args = std::move(args);
    request.under_ptrace = true;
    return request;
}

RunRequest with_peak_memory(RunRequest request, const std::string& outfile)
{
    if (request.shipped_program.empty()) {
        request.shipped_program = request.program;
    }
    std::vector<std::string> args = {"measure-peak", outfile, request.program};
    args.insert(args.end(), request.args.begin(), request.args.end());
    request.program = kCompanionPath;
    request.argv0.clear();
    request.args = std::move(args);
    return request;
}

RunRequest updater_request(const std::string& package_dir, const std::vector<std::string>& args)
{
    RunRequest request;
    request.program = package_dir + "/updater";
    request.args = args;
    request.cwd = package_dir;
    return request;
}

std::vector<std::string> RunResult::syslog_messages() const
{
    std::vector<std::string> messages;
    for (const SyslogLine& line : syslog) {
        messages.push_back(line.message);
    }
    return messages;
}

std::vector<std::string> RunResult::syslog_matching(const std::string& text) const
{
    std::vector<std::string> messages;
    for (const SyslogLine& line : syslog) {
        if (line.message.find(text) != std::string::npos) {
            messages.push_back(line.message);
        }
    }
    return messages;
}

std::string RunResult::describe() const
{
    std::string text;
    if (!setup_error.empty()) {
        text += "setup error: " + setup_error + "\n";
    }
    text += started ? "started" : "not started";
    if (timed_out) {
        text += ", timed out";
    }
    // A negative exit code means there was no normal exit, so the signal is shown instead when one
    // was recorded.
    if (exit_code >= 0) {
        text += ", exit " + std::to_string(exit_code);
    } else if (term_signal != 0) {
        text += ", signal " + std::to_string(term_signal);
    }
    text += "\nprogress: " + (progress ? "\"" + *progress + "\"" : std::string("(none)")) + "\nsyslog:\n";
    for (const SyslogLine& line : syslog) {
        text += "  " + line.message + "\n";
    }
    if (!stdout_text.empty()) {
        text += "stdout:\n" + stdout_text;
    }
    if (!stderr_text.empty()) {
        text += "stderr:\n" + stderr_text;
    }
    for (const std::string& answer : syscall_answers) {
        text += "system call answered: " + answer + "\n";
    }
    for (const std::string& report : sanitizer_reports) {
        text += "sanitizer report:\n" + report;
    }
    return text;
}

namespace {

using Clock = std::chrono::steady_clock;

// Backstop above the init's own timeout, for an init that cannot end.
constexpr auto kSupervisorGrace = std::chrono::seconds(20);
// Loop devices detach a moment after the namespace is gone.
constexpr auto kDetachWait = std::chrono::seconds(10);

struct Watch {
    std::string image;
    int number;
};

// Waits until the run's loop devices are released, so that the images hold
// everything written and nothing of the run is attached any more.
std::string wait_detached(const std::vector<Watch>& loops)
{
    // It polls every 2 ms and makes one more scan after the deadline before giving up. Only the
    // last device still attached is named; an empty result means no watched loop is backed by its
    // image any more.
    auto deadline = Clock::now() + kDetachWait;
    for (;;) {
        std::string busy;
        for (const Watch& loop : loops) {
            if (loop_backing_file(loop.number) == loop.image) {
                busy = "loop" + std::to_string(loop.number) + " still attached to " + loop.image;
            }
        }
        if (busy.empty() || Clock::now() > deadline) {
            return busy;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<Watch> attached_loops(const ReportReader& report)
{
    std::vector<Watch> loops;
    for (const std::string& value : report.values("loop")) {
        size_t space = value.find(' ');
        // Each "loop" value is a device number, a space and the image path, so "7 <image>" gives
        // number 7 and that image.
        loops.push_back({value.substr(space + 1), atoi(value.substr(0, space).c_str())});
    }
    return loops;
}

std::map<std::string, std::vector<StandinCall>> collect_calls(const std::string& root)
{
    std::map<std::string, std::vector<StandinCall>> calls;
    for (const std::string& tool : directory_names(root + "/.sim/calls")) {
        calls[tool] = standin_calls(root, tool);
    }
    return calls;
}

void fill_outcome(const ReportReader& report, RunResult* result)
{
    result->started = report.has("started");
    // The host loop may already have set timed_out after killing the supervisor; the report can
    // only add to it.
    result->timed_out = result->timed_out || report.has("timeout");
    std::string error = report.value("error");
    // An error from the report replaces one set by the host loop, such as "cancelled".
    if (!error.empty()) {
        result->setup_error = error;
    }
    if (report.has("exit")) {
        // The value is a raw wait status: a normal exit yields the exit code and a kill yields the
        // signal number; otherwise neither field is set.
        result->wait_status = atoi(report.value("exit").c_str());
        if (WIFEXITED(result->wait_status)) {
            result->exit_code = WEXITSTATUS(result->wait_status);
        } else if (WIFSIGNALED(result->wait_status)) {
            result->term_signal = WTERMSIG(result->wait_status);
        }
    }
    // run_us is in microseconds, so "1500" becomes 1.5 ms; a missing value gives 0.
    result->run_ms = atof(report.value("run_us", "0").c_str()) / 1000.0;
    result->install_flag_writes = report.value("install_flag");
    if (report.has("semaphore")) {
        result->boot_semaphore = atoi(report.value("semaphore").c_str());
    }
    result->mounts_left = report.values("mount_left");
    result->procs_left = report.values("proc_left");
    result->mounts_left_devices = report.values("mount_left_device");
    result->syscall_answers = report.values("syscall_answer");
    result->syscall_notes = report.values("syscall_note");
    for (const std::string& write : report.values("recorded_write")) {
        size_t tab = write.find('\t');
        // Each recorded write is a trace name, a tab and the written data. Only writes under the
        // progress trace name are kept, and entries without a tab are skipped.
        if (tab != std::string::npos && write.compare(0, tab, kProgressTraceName) == 0) {
            result->progress_writes.push_back(write.substr(tab + 1));
        }
    }
    for (const std::string& status : report.values("companion")) {
        result->companion_status.push_back(atoi(status.c_str()));
    }
    // A started run whose report lacks "end" is flagged, unless an earlier error already accounts
    // for it.
    if (result->started && !report.has("end") && result->setup_error.empty()) {
        result->setup_error = "the appliance's init ended without its report";
    }
}

}  // namespace

RunResult Appliance::run(const RunRequest& request)
{
    RunResult result;
    // When sealing fails nothing is forked, and the error goes straight into the result.
    if (!seal(&result.setup_error)) {
        return result;
    }
    std::string run_dir = scratch_.path() + "/run";
    remove_tree(run_dir);
    make_dirs(run_dir);
    // Each run's records are its own; the call counters stay (fail on call n
    // counts across the appliance's life as the scenario configured it).
    empty_directory(root_ + "/.sim/calls");
    unlink((root_ + "/.sim/order").c_str());
    empty_directory(root_ + "/.sim/times");
    RunPlan plan = make_plan(request);

    SyslogCapture syslog;
    // The syslog socket is opened before the fork, so messages sent during the appliance's
    // earliest steps are captured.
    if (!syslog.open(plan.log_socket, &result.setup_error)) {
        return result;
    }
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends from surviving an exec.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        result.setup_error = errno_text("pipe");
        return result;
    }
    unique_fd report_read(pipe_fds[0]), report_write(pipe_fds[1]);
    pid_t host = getpid();
    pid_t supervisor = fork();
    if (supervisor < 0) {
        result.setup_error = errno_text("fork");
        return result;
    }
    if (supervisor == 0) {
        // The child drops the read end and never returns from supervisor_main.
        report_read.reset();
        supervisor_main(plan, host, report_write.get());
    }
    // The host must close its own write end; otherwise the report would never reach end of file
    // and the loop would run until the backstop.
    report_write.reset();

    ReportReader report;
    // The backstop is the request's timeout plus 20 s, so a 5000 ms timeout gives 25 s.
    const auto backstop = Clock::now() + std::chrono::milliseconds(request.timeout_ms) + kSupervisorGrace;
    bool open = true;
    while (open) {
        struct pollfd fds[2] = {{syslog.fd(), POLLIN, 0}, {report_read.get(), POLLIN, 0}};
        // The 20 ms poll timeout keeps on_tick and the cancel and backstop checks running while
        // both descriptors are quiet; EINTR simply loops.
        int rc = poll(fds, 2, 20);
        if (rc < 0 && errno != EINTR) {
            break;
        }
        // Syslog is drained on every pass so its socket does not fill up while the report is still
        // open.
        syslog.drain();
        if (fds[1].revents != 0) {
            open = report.read_some(report_read.get());
        }
        if (request.on_tick) {
            request.on_tick();
        }
        bool cancelled = request.cancel != nullptr && *request.cancel != 0;
        if (cancelled || Clock::now() > backstop) {
            // Killing the supervisor takes the namespace's init with it
            // (parent-death signal), and the init takes everything else.
            kill(supervisor, SIGKILL);
            result.timed_out = true;
            if (result.setup_error.empty()) {
                result.setup_error = cancelled ? "cancelled" : "the run did not end; supervisor killed";
            }
            // After the kill the rest of the report is read to its end, so lines written before
            // the kill still count.
            while (report.read_some(report_read.get())) {
            }
            open = false;
        }
    }
    int status = 0;
    (void)proc_waitpid(supervisor, &status);
    // A final drain picks up messages sent after the last poll.
    syslog.drain();
    result.syslog = syslog.take_lines();
    fill_outcome(report, &result);
    // The images are read only after the loop devices detach. A device still attached after 10 s
    // becomes the setup error if none was set before.
    std::string busy = wait_detached(attached_loops(report));
    if (!busy.empty() && result.setup_error.empty()) {
        result.setup_error = busy;
    }
    // Pending files are dropped only once the program has started, because this run copied them
    // in; a run that failed during setup keeps them.
    if (result.started) {
        pending_.clear();  // copied in by this run
        remove_tree(scratch_.path() + "/pending");
        make_dirs(scratch_.path() + "/pending");
    }
    result.sanitizer_reports = collect_sanitizer_reports(root_);
    result.progress = applsim::read_file(root_ + "/tmp/update.progress");
    result.message = applsim::read_file(root_ + "/tmp/update.message");
    result.update_log = applsim::read_file(root_ + "/var/log/vexaupdate.log");
    result.stdout_text = applsim::read_file(plan.stdout_path).value_or("");
    result.stderr_text = applsim::read_file(plan.stderr_path).value_or("");
    result.calls = collect_calls(root_);
    result.call_order = standin_call_order(root_);
    return result;
}

}  // namespace applsim
