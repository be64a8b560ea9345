// Answers chosen system calls of the program a run starts instead of the
// kernel: a call that fails with an error, a read that comes back short, or an
// answer computed by the simulator (uname with another release). This is how
// a test reaches the failures no file, tool or appliance setting can cause
// (open(".") refused, fork failing, uname failing), without any hook in the
// product.
//
// How: the process that becomes the program loads a seccomp filter with its
// own listener (user notification) as its very last step before exec, and
// hands the listener over a unix socket to a supervisor process of the
// simulator inside the appliance. The filter passes only the calls some rule
// names to the supervisor; everything else never leaves the kernel. Filters are
// inherited across fork and exec, so the tools the program starts are filtered
// too: the supervisor lets their calls go on unchanged (the kernel carries
// them out as if nothing had stopped them) unless a rule covers every
// process. The program under test is told apart by its pid.
//
// Rules name calls by their x86_64 numbers (SYS_openat, ...). A 32-bit
// program the kernel runs itself makes its calls with the i386 numbers; the
// filter and the supervisor translate the calls of the table in
// syscall_supervisor.cpp (a call with no x86_64 twin, such as the 32-bit
// time calls of 5.1, is named by its i386 number in SyscallRule::i386_calls). Where the kernel runs no 32-bit programs (our
// machines) a 32-bit program runs under qemu-i386 (sim/in_appliance/i386), and the
// supervisor sees the emulator's own x86_64 calls: path and descriptor rules
// still meet the program's calls (the emulator passes them through), but the
// emulator's start adds opens, reads and uname calls of its own to every
// count, and it forks where the program clones. Rules are written for the
// 64-bit program.
//
// This is the one supervisor of a run: the older kernel's answers
// (sim/appliance/older_kernel.h) are rules of it too, so that a run can carry
// an older kernel, fault rules and the progress trace at once.
//
// How a test writes a rule: build it with one of the helpers below
// (fail_call, short_read, after_call, ...) or fill a SyscallRule, and add it
// to RunRequest::syscall_rules; the run's RunResult::syscall_answers lists
// each answer it gave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace applsim {

// A call the supervisor holds: what an answer callback sees of it.
struct SyscallCall {
    pid_t pid = 0;        // the calling process, in the appliance's pid namespace
    int number = 0;       // x86_64 number (translated for a 32-bit caller)
    bool i386 = false;    // made with the 32-bit calling convention
    uint64_t args[6] = {};
    std::string path;     // the path argument as passed, or the descriptor's target ("" when none)
    int i386_number = -1;  // the call's own number when made with the 32-bit convention

    // The caller's memory, through /proc/<pid>/mem.
    bool read_memory(uint64_t address, void* out, size_t size) const;
    bool write_memory(uint64_t address, const void* data, size_t size) const;
};

// The result the caller sees: `error` (an errno value) when non-zero, else
// `value` as the call's return value. `go_on`: none; the kernel makes the
// call after all (an answer that depends on the arguments, such as a flag).
struct SyscallAnswer {
    long value = 0;
    int error = 0;
    bool go_on = false;
    // Reported with the answer as a "syscall_note" line "<rule name>\t<note>"
    // (RunResult::syscall_notes): what the answer saw, such as its times.
    std::string note = {};
};

// A call that a rule waits for before it counts: one of `calls` with `path`
// (matched as SyscallRule::path), made by the processes the rule covers.
struct SyscallTrigger {
    std::vector<int> calls;
    std::string path;
};

struct SyscallRule {
    enum class Action {
        Fail,        // the call fails with `error` without being made
        ShortCount,  // read, pread64, write: made with at most `count` bytes
        Answer,      // `answer` gives the result (and may write the caller's memory)
        // write, pwrite64: the call goes on unchanged, and the bytes it
        // writes are reported first, in the order the calls are made
        Record,
    };

    std::string name;             // how the run's record names an answer of this rule
    std::vector<int> calls;       // x86_64 numbers; any of them matches
    // i386 numbers, matched for a 32-bit caller only: the calls of that word
    // size with no x86_64 twin in the translation table.
    std::vector<int> i386_calls;
    // The call matches only when argument `argument` has a bit of `mask` set
    // (fstatat with a flag an older kernel does not know). The filter checks
    // it too, so the other calls of that number never leave the kernel.
    struct FlagsSet {
        int argument = 0;
        uint32_t mask = 0;
    };
    std::optional<FlagsSet> flags;
    // "" matches any call; else the path argument exactly as passed ("." or
    // "/tmp/cksum.tmp"), or for a call on a descriptor the path that
    // descriptor is open on, as /proc/<pid>/fd shows it inside the appliance.
    std::string path;
    // The n-th matching call (1 = the first) is answered, the others go on;
    // 0 answers every matching call.
    int occurrence = 1;
    // Also the calls of the processes the program starts, with one count
    // across all of them. Off: only the program's own calls match.
    bool every_process = false;
    // Only the processes that run one of these program files (paths inside
    // the appliance), whichever process started them: the shipped programs,
    // also under a wrapper. Asked at each call, so a child that has executed
    // a tool no longer matches. Takes the place of every_process.
    std::vector<std::string> programs;
    // Its answers are the circumstances of the run (an older kernel), not a
    // fault: they are not listed in RunResult::syscall_answers.
    bool quiet = false;
    // Counting starts only after this call has been made (and it answers
    // nothing itself): "the first fork after the program looked at
    // uboot_do_upd.sh", where the fork itself carries nothing to match.
    std::optional<SyscallTrigger> after;
    Action action = Action::Fail;
    int error = 0;
    size_t count = 0;
    std::function<SyscallAnswer(const SyscallCall&)> answer;
    // `answer` may wait for something the caller's own children must do
    // first: it runs beside the supervisor's loop, which goes on answering
    // the other calls (the children's among them) meanwhile.
    bool answer_later = false;
};

// The n-th matching call fails with `error`.
SyscallRule fail_call(std::string name, std::vector<int> calls, int error, int occurrence = 1,
                      std::string path = "");
// The n-th read of the file at `path` (read or pread64 on a descriptor open
// on it) reads at most `count` bytes.
SyscallRule short_read(std::string name, std::string path, size_t count, int occurrence = 1);
// The same rule, counting only once the covered processes made one of
// `calls` on `path`.
SyscallRule after_call(SyscallRule rule, std::vector<int> calls, std::string path);
// The n-th waitpid() of the program (wait4) fails with ECHILD once the
// child it waits for has ended, as when SIGCHLD is ignored: the child runs
// to its end, only its status is lost (system() then gives -1).
SyscallRule lost_child_status(int occurrence = 1);
// Every write to the file at `path` (write or pwrite64 on a descriptor open
// on it), by any process of the run, is reported with its bytes as a
// "recorded_write" line "<name>\t<bytes>" before the kernel makes it. A file
// rewritten in place keeps only its last content; this keeps every one.
SyscallRule record_writes(std::string name, std::string path);
// Every uname call, of the program and the tools it starts, reports
// `release` as the kernel's release; the rest is this machine's answer (with
// "i686" as the machine for a process of the 32-bit personality).
SyscallRule uname_release(std::string release);

// Every pause of the program of at least a second (nanosleep,
// clock_nanosleep) ends once `path` (inside the appliance) exists: the call
// is answered 0 then, instead of after its time. A pause in which another
// program must do something (mount the partition the updater reopens next)
// lasts exactly until that is done, however slow the machine. Shorter
// sleeps go on unchanged.
SyscallRule pause_until_exists(std::string name, std::string path);

// Every fsync and fdatasync of the program is made by the supervisor on the
// same file (through /proc/<pid>/fd) and answered with its result, and its
// start and end on CLOCK_MONOTONIC are noted: "<start_ns> <end_ns> <fsync|
// fdatasync> <path>". What a disk receives between the two (a cache flush)
// comes from that call. A descriptor that cannot be reopened so goes on to
// the kernel unnoted.
SyscallRule timed_fsync(std::string name);

// Call sets for rules.
std::vector<int> open_calls();     // open, openat, openat2, creat
std::vector<int> process_calls();  // clone, clone3, fork, vfork: every way to make a process
std::vector<int> stat_calls();     // stat, lstat, newfstatat, statx: looking at a path

// --- used by the simulator's process starter ---------------------------------

// In the process that becomes the program, last before exec: loads the filter
// for `rules` and sends its listener with this process's pid over `channel`
// (a unix socket whose other end the supervisor holds), then closes it here.
// False with errno set when that fails.
bool hand_calls_to_supervisor(const std::vector<SyscallRule>& rules, int channel);

// The supervisor process: receives the listener on `channel` and answers
// until no filtered process is left. Each answer it gives (not the calls it
// lets go on) is written to `report_fd` as a "syscall_answer" line, each
// recorded write as a "recorded_write" line. Expects
// to run with the appliance's root as its own, so that descriptor targets read
// as the program sees them.
[[noreturn]] void supervise_calls(const std::vector<SyscallRule>& rules, int channel, int report_fd);

}  // namespace applsim
