#include "sim/appliance/syscall_supervisor.h"

#include "lib/raii.h"
#include "sim/appliance/run_report.h"
#include "sim/host/descriptor_passing.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <thread>
#include <ctime>
#include <unistd.h>

namespace applsim {

namespace {

// The i386 numbers of the calls rules may name (from the kernel's 32-bit
// table), each with the x86_64 call it stands for. The 32-bit variants with
// 64-bit offsets or structures count as their plain call.
struct I386Call {
    int i386;
    int x86_64;
};
const I386Call kI386Calls[] = {
    {5, SYS_open},       {8, SYS_creat},      {295, SYS_openat},   {437, SYS_openat2},  {3, SYS_read},
    {4, SYS_write},      {180, SYS_pread64},  {181, SYS_pwrite64}, {19, SYS_lseek},     {140, SYS_lseek},
    {133, SYS_fchdir},   {12, SYS_chdir},     {99, SYS_statfs},    {268, SYS_statfs},   {100, SYS_fstatfs},
    {269, SYS_fstatfs},  {122, SYS_uname},    {120, SYS_clone},    {435, SYS_clone3},   {2, SYS_fork},
    {190, SYS_vfork},    {11, SYS_execve},    {21, SYS_mount},     {52, SYS_umount2},   {39, SYS_mkdir},
    {10, SYS_unlink},    {38, SYS_rename},    {6, SYS_close},      {118, SYS_fsync},    {33, SYS_access},
    {85, SYS_readlink},  {195, SYS_stat},     {196, SYS_lstat},    {300, SYS_newfstatat}, {383, SYS_statx},
    {162, SYS_nanosleep}, {267, SYS_clock_nanosleep}, {407, SYS_clock_nanosleep}, {344, SYS_syncfs},
    {9, SYS_link},       {93, SYS_ftruncate}, {194, SYS_ftruncate}, {54, SYS_ioctl},
};

// Which argument of a call names a file: a path, or a descriptor.
struct FileArgument {
    int number;
    int index;
    bool descriptor;
};
const FileArgument kFileArguments[] = {
    {SYS_open, 0, false},    {SYS_creat, 0, false},   {SYS_openat, 1, false},  {SYS_openat2, 1, false},
    {SYS_statfs, 0, false},  {SYS_chdir, 0, false},   {SYS_execve, 0, false},  {SYS_mkdir, 0, false},
    {SYS_unlink, 0, false},  {SYS_rename, 0, false},  {SYS_umount2, 0, false}, {SYS_access, 0, false},
    {SYS_readlink, 0, false}, {SYS_mount, 1, false},  {SYS_newfstatat, 1, false}, {SYS_stat, 0, false},
    {SYS_lstat, 0, false},   {SYS_statx, 1, false},   {SYS_link, 1, false},
    {SYS_read, 0, true},     {SYS_write, 0, true},    {SYS_pread64, 0, true},  {SYS_pwrite64, 0, true},
    {SYS_lseek, 0, true},    {SYS_fchdir, 0, true},   {SYS_fstatfs, 0, true},  {SYS_close, 0, true},
    {SYS_fsync, 0, true},    {SYS_syncfs, 0, true},   {SYS_ftruncate, 0, true},  {SYS_ioctl, 0, true},
};

const FileArgument* file_argument(int number)
{
    for (const FileArgument& argument : kFileArguments) {
        if (argument.number == number) {
            return &argument;
        }
    }
    return nullptr;
}

std::vector<int> i386_numbers(int x86_64)
{
    std::vector<int> numbers;
    for (const I386Call& call : kI386Calls) {
        if (call.x86_64 == x86_64) {
            numbers.push_back(call.i386);
        }
    }
    return numbers;
}

int x86_64_number(int i386)
{
    for (const I386Call& call : kI386Calls) {
        if (call.i386 == i386) {
            return call.x86_64;
        }
    }
    return -1;
}

// What the filter hands to the supervisor for one call number: every such
// call, or only those with a flag of `mask` set in argument `argument`.
struct Sent {
    bool always = false;
    int argument = -1;
    uint32_t mask = 0;
};
using SentCalls = std::map<int, Sent>;

void send_on(SentCalls& sent, int number, const std::optional<SyscallRule::FlagsSet>& flags)
{
    Sent& s = sent[number];
    if (!flags || (s.argument >= 0 && s.argument != flags->argument)) {
        // Flags of two arguments: the filter sends every call, the
        // supervisor's match tells them apart.
        s.always = true;
        return;
    }
    s.argument = flags->argument;
    s.mask |= flags->mask;
}

// Per call number: equal (and, for a flag rule, a flag set) -> hand to the
// supervisor; anything else is allowed.
void add_calls(std::vector<sock_filter>& filter, const SentCalls& sent)
{
    const sock_filter load_number = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    const sock_filter to_supervisor = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    filter.push_back(load_number);
    for (const auto& [number, s] : sent) {
        if (s.always) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
            filter.push_back(to_supervisor);
            continue;
        }
        // The argument's low 32 bits (little-endian), then the number again
        // for the next comparison.
        const unsigned low_word = offsetof(seccomp_data, args) + 8 * static_cast<unsigned>(s.argument);
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 3));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, s.mask, 0, 1));
        filter.push_back(to_supervisor);
        filter.push_back(load_number);
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

std::vector<sock_filter> build_filter(const std::vector<SyscallRule>& rules)
{
    SentCalls x86_64;
    SentCalls i386;
    for (const SyscallRule& rule : rules) {
        for (int number : rule.calls) {
            send_on(x86_64, number, rule.flags);
            for (int n : i386_numbers(number)) {
                send_on(i386, n, rule.flags);
            }
        }
        for (int n : rule.i386_calls) {
            send_on(i386, n, rule.flags);
        }
        if (rule.after) {
            for (int number : rule.after->calls) {
                send_on(x86_64, number, std::nullopt);
                for (int n : i386_numbers(number)) {
                    send_on(i386, n, std::nullopt);
                }
            }
        }
    }
    std::vector<sock_filter> filter;
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    std::vector<sock_filter> x86_64_part;
    add_calls(x86_64_part, x86_64);
    // x86_64: into its part; otherwise over it, with a jump that takes any
    // length (the part grows with the rules).
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    filter.push_back(BPF_STMT(BPF_JMP | BPF_JA, static_cast<unsigned>(x86_64_part.size())));
    filter.insert(filter.end(), x86_64_part.begin(), x86_64_part.end());
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    add_calls(filter, i386);
    return filter;
}

// --- the supervisor's side ----------------------------------------------------

int64_t monotonic_ns()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string proc_path(pid_t pid, const std::string& rest)
{
    return "/proc/" + std::to_string(pid) + "/" + rest;
}

// A NUL-terminated string of the caller's memory, read in pieces that never
// cross a page, up to PATH_MAX.
bool read_string(const SyscallCall& call, uint64_t address, std::string* out)
{
    out->clear();
    while (out->size() < PATH_MAX) {
        char piece[256];
        size_t room = 4096 - (address % 4096);
        size_t take = std::min(room, sizeof piece);
        if (!call.read_memory(address, piece, take)) {
            return false;
        }
        size_t end = strnlen(piece, take);
        out->append(piece, end);
        if (end < take) {
            return true;
        }
        address += take;
    }
    return false;
}

std::string descriptor_target(pid_t pid, uint64_t fd)
{
    char target[PATH_MAX];
    ssize_t n = readlink(proc_path(pid, "fd/" + std::to_string(static_cast<int>(fd))).c_str(), target,
                         sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

const char* action_text(const SyscallRule& rule)
{
    switch (rule.action) {
    case SyscallRule::Action::Fail:
        return "fail";
    case SyscallRule::Action::ShortCount:
        return "short";
    case SyscallRule::Action::Answer:
        return "answer";
    case SyscallRule::Action::Record:
        return "record";
    }
    return "?";
}

// A read or write of at most `count` bytes, made here on the caller's own
// open file (its offset moves as the caller's would) and copied into or out
// of its buffer.
SyscallAnswer short_transfer(const SyscallCall& call, size_t count)
{
    unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, call.pid, 0)));
    unique_fd file(pidfd ? static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), static_cast<int>(call.args[0]), 0))
                         : -1);
    if (!file) {
        return {0, EIO};
    }
    std::vector<char> buffer(std::min<uint64_t>(count, call.args[2]));
    const bool positioned = call.number == SYS_pread64 || call.number == SYS_pwrite64;
    // A 32-bit caller passes the 64-bit offset in two words.
    const off_t offset = static_cast<off_t>(call.i386 ? (call.args[3] | (call.args[4] << 32)) : call.args[3]);
    ssize_t done = 0;
    if (call.number == SYS_read || call.number == SYS_pread64) {
        done = positioned ? pread(file.get(), buffer.data(), buffer.size(), offset)
                          : read(file.get(), buffer.data(), buffer.size());
        if (done > 0 && !call.write_memory(call.args[1], buffer.data(), static_cast<size_t>(done))) {
            return {0, EFAULT};
        }
    } else {
        if (!call.read_memory(call.args[1], buffer.data(), buffer.size())) {
            return {0, EFAULT};
        }
        done = positioned ? pwrite(file.get(), buffer.data(), buffer.size(), offset)
                          : write(file.get(), buffer.data(), buffer.size());
    }
    return done < 0 ? SyscallAnswer{0, errno} : SyscallAnswer{done, 0};
}

// A recorded write reports at most this many of its bytes: the report line
// must stay below PIPE_BUF, escaped.
constexpr uint64_t kRecordedBytes = 512;

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// The program file process `pid` runs now; nullopt when it cannot be told.
std::optional<FileId> program_file_of(pid_t pid)
{
    struct stat st {};
    if (stat(proc_path(pid, "exe").c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileId{st.st_dev, st.st_ino};
}

// The files of a rule's `programs` that exist (resolved once, before the
// program starts: the run never replaces them).
std::vector<FileId> program_files(const std::vector<std::string>& paths)
{
    std::vector<FileId> files;
    for (const std::string& path : paths) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            files.push_back({st.st_dev, st.st_ino});
        }
    }
    return files;
}

struct Supervisor {
    const std::vector<SyscallRule>& rules;
    int listener;
    pid_t program;
    int report_fd;
    std::vector<int> seen;       // matching calls so far, per rule
    std::vector<bool> armed;     // per rule: its trigger has been made (or it has none)
    std::vector<std::vector<FileId>> programs;  // per rule: its `programs`' files

    static bool names(const std::vector<int>& calls, int number)
    {
        return std::find(calls.begin(), calls.end(), number) != calls.end();
    }

    // Whether rule `i` covers the calling process. `exe` caches the
    // caller's program file across the rules of one call.
    bool covers(size_t i, const SyscallCall& call, std::optional<std::optional<FileId>>& exe) const
    {
        const SyscallRule& rule = rules[i];
        if (rule.programs.empty()) {
            return rule.every_process || call.pid == program;
        }
        if (!exe) {
            exe = program_file_of(call.pid);
        }
        return *exe && std::find(programs[i].begin(), programs[i].end(), **exe) != programs[i].end();
    }

    static bool matches(const SyscallRule& rule, const SyscallCall& call)
    {
        if (!names(rule.calls, call.number) && !(call.i386 && names(rule.i386_calls, call.i386_number))) {
            return false;
        }
        return !rule.flags ||
               (static_cast<uint32_t>(call.args[rule.flags->argument]) & rule.flags->mask) != 0;
    }

    // Fills the call's path when some rule can look at it.
    bool wants_path(const SyscallCall& call) const
    {
        std::optional<std::optional<FileId>> exe;
        for (size_t i = 0; i < rules.size(); ++i) {
            const SyscallRule& rule = rules[i];
            const bool looks = (!rule.path.empty() && names(rule.calls, call.number)) ||
                               (rule.after && !rule.after->path.empty() && names(rule.after->calls, call.number));
            if (looks && covers(i, call, exe)) {
                return true;
            }
        }
        return false;
    }

    void fill_path(SyscallCall* call) const
    {
        const FileArgument* argument = file_argument(call->number);
        if (argument == nullptr) {
            return;
        }
        uint64_t value = call->args[argument->index];
        if (argument->descriptor) {
            call->path = descriptor_target(call->pid, value);
        } else if (!read_string(*call, value, &call->path)) {
            call->path.clear();
        }
    }

    // The rule that answers this call, counting it for every rule it matches.
    const SyscallRule* choose(const SyscallCall& call)
    {
        const SyscallRule* chosen = nullptr;
        std::optional<std::optional<FileId>> exe;
        for (size_t i = 0; i < rules.size(); ++i) {
            const SyscallRule& rule = rules[i];
            if (!covers(i, call, exe)) {
                continue;
            }
            if (!armed[i]) {
                armed[i] = names(rule.after->calls, call.number) &&
                           (rule.after->path.empty() || rule.after->path == call.path);
                continue;
            }
            if (!matches(rule, call) || !(rule.path.empty() || rule.path == call.path)) {
                continue;
            }
            ++seen[i];
            if (chosen == nullptr && (rule.occurrence == 0 || rule.occurrence == seen[i])) {
                chosen = &rule;
            }
        }
        return chosen;
    }

    SyscallAnswer answer(const SyscallRule& rule, const SyscallCall& call) const
    {
        switch (rule.action) {
        case SyscallRule::Action::Fail:
            return {0, rule.error};
        case SyscallRule::Action::ShortCount:
            return short_transfer(call, rule.count);
        case SyscallRule::Action::Answer:
            return rule.answer ? rule.answer(call) : SyscallAnswer{0, ENOSYS};
        case SyscallRule::Action::Record:
            record(rule, call);
            return {0, 0, true};
        }
        return {0, ENOSYS};
    }

    // The bytes the call is about to write, read from the caller while it
    // waits; a buffer that cannot be read is reported as such, so that the
    // record never silently lacks a write.
    void record(const SyscallRule& rule, const SyscallCall& call) const
    {
        std::string bytes(static_cast<size_t>(std::min<uint64_t>(call.args[2], kRecordedBytes)), '\0');
        if (!call.read_memory(call.args[1], bytes.data(), bytes.size())) {
            bytes = "(unreadable buffer of " + std::to_string(call.args[2]) + " bytes)";
        }
        report_line(report_fd, "recorded_write", rule.name + "\t" + bytes);
    }

    void reply(const seccomp_notif& request, const SyscallRule* rule, const SyscallAnswer& answer)
    {
        seccomp_notif_resp response;
        memset(&response, 0, sizeof response);
        response.id = request.id;
        if (rule == nullptr || answer.go_on) {
            // Made by the kernel as if it had never been stopped.
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else if (answer.error != 0) {
            response.error = -answer.error;
        } else {
            response.val = answer.value;
        }
        // ENOENT: the caller is gone (killed while it waited).
        while (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0 && errno == EINTR) {
        }
    }

    void handle(const seccomp_notif& request)
    {
        SyscallCall call;
        call.pid = static_cast<pid_t>(request.pid);
        call.i386 = request.data.arch == AUDIT_ARCH_I386;
        call.number = call.i386 ? x86_64_number(request.data.nr) : request.data.nr;
        call.i386_number = call.i386 ? request.data.nr : -1;
        std::copy(std::begin(request.data.args), std::end(request.data.args), call.args);
        if (wants_path(call)) {
            fill_path(&call);
            // The memory read above belongs to this call only while it waits.
            __u64 id = request.id;
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) {
                return;
            }
        }
        const SyscallRule* rule = choose(call);
        if (rule != nullptr && rule->action == SyscallRule::Action::Answer && rule->answer_later) {
            // The call's id keeps it apart from every other answer.
            std::thread([this, rule, call, request] { give(request, rule, call, answer(*rule, call)); }).detach();
            return;
        }
        give(request, rule, call, rule != nullptr ? answer(*rule, call) : SyscallAnswer{});
    }

    void give(const seccomp_notif& request, const SyscallRule* rule, const SyscallCall& call,
              const SyscallAnswer& result)
    {
        if (rule != nullptr && !result.go_on && !rule->quiet) {
            report_line(report_fd, "syscall_answer",
                        rule->name + " " + action_text(*rule) + " " +
                            (result.error != 0 ? strerrorname_np(result.error) ? strerrorname_np(result.error) : "?"
                                               : std::to_string(result.value)) +
                            (call.pid == program ? "" : " pid " + std::to_string(call.pid)));
        }
        if (rule != nullptr && !result.note.empty()) {
            report_line(report_fd, "syscall_note", rule->name + "\t" + result.note);
        }
        reply(request, rule, result);
    }
};

// The listener and the program's pid, as one message.
bool receive_listener(int channel, int* listener, pid_t* program)
{
    *listener = receive_descriptor(channel, program, sizeof *program);
    return *listener >= 0;
}

}  // namespace

bool SyscallCall::read_memory(uint64_t address, void* out, size_t size) const
{
    unique_fd mem(open(proc_path(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC));
    return mem && pread(mem.get(), out, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size);
}

bool SyscallCall::write_memory(uint64_t address, const void* data, size_t size) const
{
    unique_fd mem(open(proc_path(pid, "mem").c_str(), O_WRONLY | O_CLOEXEC));
    return mem && pwrite(mem.get(), data, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size);
}

SyscallRule fail_call(std::string name, std::vector<int> calls, int error, int occurrence, std::string path)
{
    SyscallRule rule;
    rule.name = std::move(name);
    rule.calls = std::move(calls);
    rule.error = error;
    rule.occurrence = occurrence;
    rule.path = std::move(path);
    return rule;
}

SyscallRule short_read(std::string name, std::string path, size_t count, int occurrence)
{
    SyscallRule rule;
    rule.name = std::move(name);
    rule.calls = {SYS_read, SYS_pread64};
    rule.path = std::move(path);
    rule.occurrence = occurrence;
    rule.action = SyscallRule::Action::ShortCount;
    rule.count = count;
    return rule;
}

SyscallRule record_writes(std::string name, std::string path)
{
    SyscallRule rule;
    rule.name = std::move(name);
    rule.calls = {SYS_write, SYS_pwrite64};
    rule.path = std::move(path);
    rule.occurrence = 0;
    rule.every_process = true;
    rule.action = SyscallRule::Action::Record;
    return rule;
}

SyscallRule uname_release(std::string release)
{
    SyscallRule rule;
    rule.name = "uname " + release;
    rule.calls = {SYS_uname};
    rule.occurrence = 0;
    rule.every_process = true;
    rule.action = SyscallRule::Action::Answer;
    rule.answer = [release](const SyscallCall& call) -> SyscallAnswer {
        struct utsname names;
        if (uname(&names) != 0) {
            return {0, errno};
        }
        // The field sizes of the kernel's answer are the same in both word
        // sizes (six fields of 65 bytes).
        static_assert(sizeof names.release == 65 && sizeof(utsname) == 6 * 65);
        memset(names.release, 0, sizeof names.release);
        release.copy(names.release, sizeof names.release - 1);
        char persona[32] = {};
        unique_fd file(open(proc_path(call.pid, "personality").c_str(), O_RDONLY | O_CLOEXEC));
        if (file && read(file.get(), persona, sizeof persona - 1) > 0 &&
            (strtoul(persona, nullptr, 16) & PER_MASK) == PER_LINUX32) {
            memset(names.machine, 0, sizeof names.machine);
            strcpy(names.machine, "i686");
        }
        if (!call.write_memory(call.args[0], &names, sizeof names)) {
            return {0, EFAULT};
        }
        return {0, 0};
    };
    return rule;
}

SyscallRule after_call(SyscallRule rule, std::vector<int> calls, std::string path)
{
    rule.after = SyscallTrigger{std::move(calls), std::move(path)};
    return rule;
}

// A rule whose answer runs beside the supervisor's loop (it may wait), for
// the n-th matching call of the program, or every one with 0.
SyscallRule answered_later(std::string name, std::vector<int> calls, int occurrence,
                           std::function<SyscallAnswer(const SyscallCall&)> answer)
{
    SyscallRule rule;
    rule.name = std::move(name);
    rule.calls = std::move(calls);
    rule.occurrence = occurrence;
    rule.action = SyscallRule::Action::Answer;
    rule.answer_later = true;
    rule.answer = std::move(answer);
    return rule;
}

SyscallRule lost_child_status(int occurrence)
{
    return answered_later("wait4", {SYS_wait4}, occurrence, [](const SyscallCall& call) -> SyscallAnswer {
        const pid_t child = static_cast<pid_t>(call.args[0]);
        unique_fd pidfd(child > 0 ? static_cast<int>(syscall(SYS_pidfd_open, child, 0)) : -1);
        if (pidfd) {
            // Readable once the child has ended (a zombie counts).
            pollfd pfd = {pidfd.get(), POLLIN, 0};
            while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
            }
        }
        return {0, ECHILD};
    });
}

SyscallRule pause_until_exists(std::string name, std::string path)
{
    return answered_later(std::move(name), {SYS_nanosleep, SYS_clock_nanosleep}, 0, [path](const SyscallCall& call)
                                                                                         -> SyscallAnswer {
        // nanosleep(req, rem); clock_nanosleep(clock, flags, req, rem). A
        // 32-bit caller's seconds begin its timespec as 32 bits, or as the
        // low half of 64 (the 64-bit time call): either way the first 32
        // bits hold a pause of a few seconds.
        const uint64_t request = call.number == SYS_nanosleep ? call.args[0] : call.args[2];
        int64_t seconds = 0;
        if (call.i386) {
            int32_t fields[2] = {};
            if (!call.read_memory(request, fields, sizeof fields)) {
                return {0, 0, true};
            }
            seconds = fields[0];
        } else {
            timespec ts {};
            if (!call.read_memory(request, &ts, sizeof ts)) {
                return {0, 0, true};
            }
            seconds = ts.tv_sec;
        }
        if (seconds < 1) {
            return {0, 0, true};
        }
        // Bounded so that a file that never comes cannot keep the
        // supervisor: the run's own timeout has ended it long before.
        for (int i = 0; i < 600000 && access(path.c_str(), F_OK) != 0; ++i) {
            usleep(1000);
        }
        return {0, 0};
    });
}

SyscallRule timed_fsync(std::string name)
{
    // Answered beside the loop: a flush may take long, and the other calls
    // of the run must not wait on it.
    SyscallRule rule = answered_later(std::move(name), {SYS_fsync, SYS_fdatasync}, 0, [](const SyscallCall& call)
                                                                                          -> SyscallAnswer {
        const std::string fd = std::to_string(static_cast<int>(call.args[0]));
        unique_fd file(open(proc_path(call.pid, "fd/" + fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!file) {
            return {0, 0, true};
        }
        const bool data_only = call.number == SYS_fdatasync;
        const int64_t start = monotonic_ns();
        const int result = data_only ? fdatasync(file.get()) : fsync(file.get());
        const int error = result == 0 ? 0 : errno;
        const int64_t end = monotonic_ns();
        SyscallAnswer answer {0, error};
        answer.note = std::to_string(start) + " " + std::to_string(end) + " " + (data_only ? "fdatasync" : "fsync") +
                      " " + descriptor_target(call.pid, call.args[0]);
        return answer;
    });
    rule.quiet = true;
    return rule;
}

std::vector<int> open_calls()
{
    return {SYS_open, SYS_openat, SYS_openat2, SYS_creat};
}

std::vector<int> stat_calls()
{
    return {SYS_stat, SYS_lstat, SYS_newfstatat, SYS_statx};
}

std::vector<int> process_calls()
{
    return {SYS_clone, SYS_clone3, SYS_fork, SYS_vfork};
}

bool hand_calls_to_supervisor(const std::vector<SyscallRule>& rules, int channel)
{
    std::vector<sock_filter> filter = build_filter(rules);
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    int listener = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                                            &program));
    if (listener < 0) {
        return false;
    }
    pid_t self = getpid();
    bool sent = send_descriptor(channel, listener, &self, sizeof self);
    const int err = errno;
    // The program must not hold its own listener: a call it makes would wait
    // for an answer that only the supervisor gives.
    close(listener);
    errno = err;
    return sent;
}

void supervise_calls(const std::vector<SyscallRule>& rules, int channel, int report_fd)
{
    int listener = -1;
    pid_t program = 0;
    if (!receive_listener(channel, &listener, &program)) {
        _exit(0);  // the program was never started
    }
    close(channel);
    Supervisor supervisor{rules, listener, program, report_fd, std::vector<int>(rules.size(), 0), {}, {}};
    for (const SyscallRule& rule : rules) {
        supervisor.armed.push_back(!rule.after);
        supervisor.programs.push_back(program_files(rule.programs));
    }
    for (;;) {
        struct pollfd pfd = {listener, POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            _exit(1);
        }
        if ((pfd.revents & POLLIN) == 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            _exit(0);  // every filtered process has ended
        }
        seccomp_notif request;
        memset(&request, 0, sizeof request);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            continue;  // EINTR, or the caller went away before it was read (ENOENT)
        }
        supervisor.handle(request);
    }
}

}  // namespace applsim
