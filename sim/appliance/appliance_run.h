// One run of a program inside a simulated appliance: what to start, and what
// the appliance saw when it ended.
#pragma once
#include "sim/appliance/older_kernel.h"
#include "sim/appliance/standin_control.h"
#include "sim/appliance/syscall_supervisor.h"
#include "sim/appliance/syslog_capture.h"

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace applsim {

// The simulator's own helper program inside every appliance.
inline constexpr const char* kCompanionPath = "/.sim/bin/companion";
// The test probe: runs the updater's boot media operations one by one.
inline constexpr const char* kProbePath = "/.sim/bin/updater-probe";
// Key of the boot device lock shared by the appliance's programs.
inline constexpr int kBootSemaphoreKey = 0x09335808;

// A second process started inside the same appliance before the program.
struct CompanionRequest {
    std::vector<std::string> argv;  // argv[0] is the path inside the appliance
    // Start the program only once the companion has printed the line "ready".
    bool wait_ready = true;
};
// Holds the boot device semaphore for `ms` milliseconds, then gives it back;
// creates `before_release` (inside the appliance) just before that, when given.
CompanionRequest hold_boot_semaphore(int ms, const std::string& before_release = "");
// Holds the boot device semaphore until the program is blocked on it, then
// creates `before_release` (when given) and gives it back: the program is
// let in only after it was seen waiting, however slow the machine.
CompanionRequest hold_boot_semaphore_until_waited(const std::string& before_release = "");
// Takes the boot device semaphore and removes the whole set as soon as the
// program is blocked on it, so that its wait fails.
CompanionRequest remove_boot_semaphore_when_waited();
// Once the progress file begins with `record` ("P:60:"), mounts `device` on
// /tmp/bootmnt as soon as that is free, and leaves it there.
CompanionRequest mount_on_record(const std::string& record, const std::string& device = "/dev/vexaboot2");
// The same, and keeps that mount in use until the run ends: a live
// program's mount, which the updater must leave alone. Creates
// /tmp/bootmnt.in-use once the mount is in use.
CompanionRequest busy_mount_on_record(const std::string& record, const std::string& device = "/dev/vexaboot2");
// Mounts `device` on `point` before the program starts and leaves it there,
// as a program killed with a partition mounted leaves it until the
// appliance restarts.
CompanionRequest leftover_mount(const std::string& device, const std::string& point = "/tmp/bootmnt");
// Polls /tmp/update.progress under a shared lock the way the user interface
// does and appends every record that differs from the one before to
// `outfile` (inside the appliance) as "<stage>:<number>" lines.
CompanionRequest poll_progress(const std::string& outfile, int interval_ms = 2);
// Once `when_exists` exists inside the appliance, sends `signal` to the
// program named `name` itself: a process of that name whose parent has
// another name (not one of its forked copies). With `once_ended`, creates
// that file (inside the appliance) when the signalled program has ended.
CompanionRequest signal_program(const std::string& name, int signal, const std::string& when_exists,
                                const std::string& once_ended = "");
// Mounts `device` (ext2) on /tmp/bootmnt before the program starts, and
// leaves it there: the mount a killed program left behind.
CompanionRequest mount_before_start(const std::string& device = "/dev/vexaboot2");
// Holds an exclusive flock on `path` (inside the appliance; created when
// missing) from before the program starts until the run ends.
CompanionRequest hold_file_lock(const std::string& path);
// Once `when_exists` exists inside the appliance, sends `signal` to every
// forked copy of the program named `name`: a process of that name whose
// parent has the same name (the updater's extraction child, for one).
CompanionRequest signal_forked_copy(const std::string& name, int signal, const std::string& when_exists);

struct RunRequest {
    std::string program;  // path inside the appliance
    std::string argv0;    // empty: the program path
    std::vector<std::string> args;
    std::string cwd = "/";
    std::vector<std::string> env;  // NAME=value, added to PATH, HOME and LANG
    int timeout_ms = 60000;
    // Leave exactly this many KiB available on an image volume (or on a
    // sized /tmp, ApplianceProfile::tmp_kib), as statfs reports it, when the
    // program starts: volume path -> KiB.
    std::map<std::string, uint64_t> free_kib;
    std::vector<CompanionRequest> companions;
    // Called on the host about every 20 ms while the run lasts.
    std::function<void()> on_tick;
    // When it turns non-zero (a signal handler), the run is stopped at once.
    const volatile sig_atomic_t* cancel = nullptr;
    // Start the program with the 32-bit personality: uname's machine reads
    // "i686", as on a 32-bit kernel (its children inherit it). A 32-bit
    // program always starts so.
    bool linux32 = false;
    // Start the program (not the companions) with this limit of open
    // descriptors, soft and hard, as a starter with a low "ulimit -n" would;
    // 0 leaves the limit as it is. Its children inherit it.
    uint64_t open_files_limit = 0;
    // Start the program with SIGCHLD ignored, as a starter that ignores it
    // passes it on through exec: the kernel then reaps the program's
    // children itself, unless the program sets the signal back.
    bool sigchld_ignored = false;
    // Answer the shipped programs' system calls as this older kernel would
    // (sim/appliance/older_kernel.h: rules of the system-call supervisor):
    // the program's, or shipped_program's when the program is a wrapper
    // around it, and get_key_value's. This machine's kernel when unset.
    std::optional<KernelVersion> older_kernel;
    // The shipped program that a wrapper (with_peak_memory,
    // with_syscall_trace) starts; empty: the program itself.
    std::string shipped_program;
    // System calls of the program (and with SyscallRule::every_process of
    // what it starts) answered by the simulator instead of the kernel
    // (sim/appliance/syscall_supervisor.h): the failures no file or tool can
    // cause. They reach the program the run starts itself, not one started
    // through with_peak_memory or with_syscall_trace. They go together with
    // older_kernel and trace_progress: one supervisor answers them all.
    std::vector<SyscallRule> syscall_rules;
    // The program runs under a tracer (with_syscall_trace).
    bool under_ptrace = false;
    // Keep every write to /tmp/update.progress, in order
    // (RunResult::progress_writes): the file is rewritten in place, so its
    // final bytes and any poller see only some of the records, the trace
    // sees them all. The writes go through the system-call supervisor.
    bool trace_progress = false;
    // Ends the run like its timeout, `ms` milliseconds after the file `path`
    // appears inside the appliance (looked for about every 50 ms): a timeout
    // that begins once the program has reached a state, however slow the
    // machine. timeout_ms still bounds the whole run.
    struct TimeoutOnceExists {
        std::string path;
        int ms = 0;
    };
    std::optional<TimeoutOnceExists> timeout_once_exists;
    // Device node -> the host file its loop device is attached to in place
    // of the partition's or image volume's image, e.g. a recording disk over
    // that image (sim/measure/recording_disk.h) for "/dev/vexaboot2".
    std::map<std::string, std::string> partition_files;
};

// The same run with its program started by the companion, which writes the
// program's own peak resident memory (not its children's) to `outfile` inside
// the appliance as "VmHWM: <n> kB". The program is executed by its path, so
// the request's argv0 is not used.
RunRequest with_peak_memory(RunRequest request, const std::string& outfile);

// The same run under "strace -ff -y" (the host's, seen through the
// appliance's /usr): one trace file per process, `prefix`.<pid> inside the
// appliance, with descriptors shown with their paths and written data up to
// 4096 bytes, for the calls that put data on disk: opening, writing,
// syncing, closing and renaming files. The directory of `prefix` must exist.
// The program is executed by its path, so the request's argv0 is not used.
RunRequest with_syscall_trace(RunRequest request, const std::string& prefix);

// Where the user interface unpacks a package, and where the updater keeps
// its copy of the boot images while it rewrites them.
inline constexpr const char* kPackageDir = "/volume1/upd@te";
inline constexpr const char* kBackupFolder = "/volume1/vexab@ckup";

// The updater started as the program file of the package in `package_dir`
// (the package builder puts it there), with the package directory as the
// working directory, the way the user interface starts it.
RunRequest updater_request(const std::string& package_dir = kPackageDir,
                           const std::vector<std::string>& args = {});

struct RunResult {
    bool started = false;     // the program was executed
    std::string setup_error;  // why the appliance or the program could not start
    bool timed_out = false;   // killed at the timeout (or cancelled)
    int wait_status = 0;
    int exit_code = -1;       // -1 when ended by a signal or never started
    int term_signal = 0;
    double run_ms = 0;        // from the program's start to its end

    std::vector<SyslogLine> syslog;          // every line of the run, in order
    std::optional<std::string> progress;     // bytes of /tmp/update.progress
    std::optional<std::string> message;      // /tmp/update.message
    std::optional<std::string> update_log;   // /var/log/vexaupdate.log
    std::string stdout_text;
    std::string stderr_text;
    std::string install_flag_writes;         // bytes written to vexa_install_flag, in order
    std::optional<int> boot_semaphore;       // its value after the run; nullopt: never created
    std::vector<std::string> mounts_left;    // mount points the run added and left mounted
    // Processes still alive when the program ended, besides the companions
    // and what they started ("name pid"): children the program left behind.
    std::vector<std::string> procs_left;
    // The device of each of those mounts: its node in the appliance
    // ("/dev/vexaboot2") when it is one of the appliance's images, else
    // "major:minor".
    std::vector<std::string> mounts_left_devices;
    std::vector<int> companion_status;       // wait status of each companion (-1: killed at the end)
    std::map<std::string, std::vector<StandinCall>> calls;  // stand-in tool -> its calls in this run
    std::vector<StandinOrderedCall> call_order;             // every stand-in call of this run, in order
    // What sanitized programs of the run reported (sim/appliance/sanitizer_reports.h);
    // always empty when reports are not collected.
    std::vector<std::string> sanitizer_reports;
    // Each answer the system-call supervisor gave instead of the kernel, in
    // order: "<rule name> <fail|short|answer> <errno name or value>", with
    // " pid <n>" when another process than the program made the call.
    std::vector<std::string> syscall_answers;
    // What the answers noted (SyscallAnswer::note), in order:
    // "<rule name>\t<note>".
    std::vector<std::string> syscall_notes;
    // With RunRequest::trace_progress: the bytes of every write to
    // /tmp/update.progress, in the order they were made (a write that failed
    // is there too: the trace holds what was tried).
    std::vector<std::string> progress_writes;

    bool exited(int code) const { return started && !timed_out && exit_code == code; }
    std::vector<std::string> syslog_messages() const;
    // Every captured message containing `text`.
    std::vector<std::string> syslog_matching(const std::string& text) const;
    // A readable account for test failure messages.
    std::string describe() const;
};

}  // namespace applsim
