#include "updater/extraction.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/bounded_format.h"
#include "lib/error.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/shell_quote.h"
#include "updater/mount_helpers.h"
#include "updater/progress.h"
#include "updater/run_outcome.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportInterval = std::chrono::seconds(1);

// While the extraction runs, SIGCHLD stays blocked in this process, so that
// the child's end is kept pending for sigtimedwait instead of being dropped
// (its default action is to ignore it). The mask goes back as it was when the
// wait is over. Blocked after the fork, so the shell and xz start with the
// mask the program had.
class ChildSignalBlock {
public:
    ChildSignalBlock()
    {
        sigemptyset(&chld_);
        sigaddset(&chld_, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld_, &previous_);
    }
    ~ChildSignalBlock() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    ChildSignalBlock(const ChildSignalBlock&) = delete;
    ChildSignalBlock& operator=(const ChildSignalBlock&) = delete;

    // Sleeps until `deadline` or until a child ends, whichever comes first.
    // SIGCHLD is what every kernel gives for a child's end, so the end of the
    // extraction is noticed at once on the oldest appliances too (a pidfd
    // would need 5.3). Another child's signal only ends the wait early; the
    // caller looks at its own child again.
    void wait_until(Clock::time_point deadline) const
    {
        auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero()) {
            return;
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
        timespec ts {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        (void)sigtimedwait(&chld_, nullptr, &ts);
    }

private:
    sigset_t chld_ {};
    sigset_t previous_ {};
};

void report_progress(const char* target, int64_t& last_size, int64_t expected_kib)
{
    struct stat st {};
    // The target appears only once the shell has opened it; until then, and
    // whenever it cannot be read, the last size read stands.
    if (stat(target, &st) == 0) {
        last_size = st.st_size;
    }
    UPDTProgressSet(UPDT_STAGE_STAGING, UPDTExtractionProgress(last_size, expected_kib));
}

// The child has ended (and is still a zombie, so its process id and group
// cannot be reused yet). When it did not exit by itself, the shell and xz it
// started may still run and would go on writing the target that the failed
// staging is about to remove: end its whole process group first. Then reap it.
int finish_child(pid_t child, const siginfo_t& info)
{
    bool clean_exit = info.si_code == CLD_EXITED;
    if (!clean_exit) {
        SYSLOG_ERR("extraction child %d ended by signal %d", static_cast<int>(child), info.si_status);
        kill(-child, SIGKILL);
    }
    int status = 0;
    (void)proc_waitpid(child, &status);
    return clean_exit && info.si_status == 0 ? 0 : -1;
}

}  // namespace

int UPDTExtractionProgress(int64_t target_bytes, int64_t expected_kib)
{
    if (expected_kib <= 0 || target_bytes <= 0) {
        return 0;
    }
    int64_t target_kib = target_bytes / 1024;
    // Compared before multiplying, so no size can overflow the percentage.
    int64_t percentage = target_kib >= expected_kib ? 100 : target_kib * 100 / expected_kib;
    return static_cast<int>(percentage * EXTRACTION_PROGRESS_SPAN / 100);
}

int UPDTExtractionWait(pid_t child, const char* target, int64_t expected_kib)
{
    // Blocked before the first look at the child: an end after that look
    // stays pending and ends the next wait at once.
    const ChildSignalBlock child_signal;
    int64_t last_size = 0;
    Clock::time_point next_report = Clock::now();
    for (;;) {
        // Peek without reaping: the zombie keeps the child's process group
        // alive until finish_child has dealt with it.
        siginfo_t info {};
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) {
                continue;
            }
            // Gone without a status we could read (for example reaped by the
            // system because child reaping is disabled): the result of the
            // extraction is unknown, so it cannot count as done.
            SYSLOG_ERR("cannot wait for extraction child %d [%m]", static_cast<int>(child));
            // Its shell and xz may still run and would go on writing the
            // target that the failed staging is about to remove: end the
            // whole group. A group id stays taken while any member lives, so
            // this reaches nothing but the child's own group.
            kill(-child, SIGKILL);
            int status = 0;
            (void)proc_waitpid(child, &status);
            return -1;
        }
        if (info.si_pid == child) {
            return finish_child(child, info);
        }
        Clock::time_point now = Clock::now();
        if (now >= next_report) {
            report_progress(target, last_size, expected_kib);
            next_report += kReportInterval;
            if (next_report <= now) {
                next_report = now + kReportInterval;
            }
        }
        child_signal.wait_until(next_report);
    }
}

int UPDTExtractArchive(const char* source, const char* target, int64_t expected_kib)
{
    char quoted_source[1024];
    char quoted_target[1024];
    char command[4096];
    if (!shell_quote(quoted_source, source) || !shell_quote(quoted_target, target) ||
        !bounded_format(command, XZ_PATH " -cd %s > %s", quoted_source, quoted_target)) {
        SYSLOG_ERR("extraction command for %s does not fit", source);
        return -1;
    }

    pid_t child = proc_fork_close_io();
    if (child < 0) {
        SYSLOG_ERR("HALCProcFork fail" ERROR_RECORD_FMT, ERROR_RECORD_ARGS);
        return -1;
    }
    if (child == 0) {
        // Its own process group, so that the parent can end the shell and xz
        // together with it.
        setpgid(0, 0);
        if (UPDTExecute(command) != 0) {
            SYSLOG_ERR("UPDTExecute(%s) fail.", command);
            _exit(1);
        }
        _exit(0);
    }
    setpgid(child, child);
    return UPDTExtractionWait(child, target, expected_kib);
}
