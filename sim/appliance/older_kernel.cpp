#include "sim/appliance/older_kernel.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>

namespace applsim {

std::string KernelVersion::text() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

namespace {

// The calls younger than 2.6.32 that the C library, the C++ library or the
// programs may make, with the release that brought each. i386 numbers as in
// <asm/unistd_32.h>; the 64-bit time calls of 5.1 are one range there.
const YoungCall kYoungCalls[] = {
    {"recvmmsg", SYS_recvmmsg, 337, 337, {2, 6, 33}},
    {"prlimit64", SYS_prlimit64, 340, 340, {2, 6, 36}},
    {"fanotify_init", SYS_fanotify_init, 338, 338, {2, 6, 37}},
    {"name_to_handle_at", SYS_name_to_handle_at, 341, 341, {2, 6, 39}},
    {"syncfs", SYS_syncfs, 344, 344, {2, 6, 39}},
    {"sendmmsg", SYS_sendmmsg, 345, 345, {3, 0, 0}},
    {"setns", SYS_setns, 346, 346, {3, 0, 0}},
    {"process_vm_readv", SYS_process_vm_readv, 347, 347, {3, 2, 0}},
    {"renameat2", SYS_renameat2, 353, 353, {3, 15, 0}},
    {"getrandom", SYS_getrandom, 355, 355, {3, 17, 0}},
    {"memfd_create", SYS_memfd_create, 356, 356, {3, 17, 0}},
    {"execveat", SYS_execveat, 358, 358, {3, 19, 0}},
    // i386 had only socketcall for these until 4.3.
    {"socket", -1, 359, 373, {4, 3, 0}},
    {"copy_file_range", SYS_copy_file_range, 377, 377, {4, 5, 0}},
    {"statx", SYS_statx, 383, 383, {4, 11, 0}},
    {"rseq", SYS_rseq, 386, 386, {4, 18, 0}},
    {"time64", -1, 403, 423, {5, 1, 0}},
    {"pidfd_send_signal", SYS_pidfd_send_signal, 424, 424, {5, 1, 0}},
    {"pidfd_open", SYS_pidfd_open, 434, 434, {5, 3, 0}},
    {"clone3", SYS_clone3, 435, 435, {5, 3, 0}},
    {"close_range", SYS_close_range, 436, 436, {5, 9, 0}},
    {"openat2", SYS_openat2, 437, 437, {5, 6, 0}},
    {"pidfd_getfd", SYS_pidfd_getfd, 438, 438, {5, 6, 0}},
    {"faccessat2", SYS_faccessat2, 439, 439, {5, 8, 0}},
    {"epoll_pwait2", SYS_epoll_pwait2, 441, 441, {5, 11, 0}},
    {"futex_waitv", SYS_futex_waitv, 449, 449, {5, 16, 0}},
};

// The names the emulator and strace give the i386 calls of the ranges above.
const char* const kSocketCallNames[] = {"socket", "socketpair", "bind", "connect", "listen", "accept4",
                                        "getsockopt", "setsockopt", "getsockname", "getpeername", "sendto",
                                        "sendmsg", "recvfrom", "recvmsg", "shutdown"};

// fstatat's flags: before 2.6.38 it knows only AT_SYMLINK_NOFOLLOW.
unsigned fstatat_flags_known(const KernelVersion& version)
{
    unsigned known = AT_SYMLINK_NOFOLLOW;
    if (version >= KernelVersion {2, 6, 38}) {
        known |= AT_NO_AUTOMOUNT;
    }
    if (version >= KernelVersion {2, 6, 39}) {
        known |= AT_EMPTY_PATH;
    }
    return known;
}

// Every call of the table that the release does not have: ENOSYS. The i386
// numbers are named as such: several have no x86_64 twin (the socket calls
// of 4.3, the 64-bit time calls of 5.1).
SyscallRule missing_calls(const KernelVersion& version)
{
    SyscallRule rule = fail_call("kernel " + version.text() + ": no such call", {}, ENOSYS, 0);
    for (const YoungCall& call : kYoungCalls) {
        if (!(version < call.since)) {
            continue;
        }
        if (call.x86_64 >= 0) {
            rule.calls.push_back(static_cast<int>(call.x86_64));
        }
        for (long n = call.i386_first; n <= call.i386_last; ++n) {
            rule.i386_calls.push_back(static_cast<int>(n));
        }
    }
    return rule;
}

// fstatat with a flag the release does not know: EINVAL. fstatat64, the
// i386 twin, counts as newfstatat; its flags are the fourth argument in both
// word sizes.
SyscallRule unknown_fstatat_flags(const KernelVersion& version)
{
    SyscallRule rule = fail_call("kernel " + version.text() + ": fstatat flags", {SYS_newfstatat}, EINVAL, 0);
    rule.flags = SyscallRule::FlagsSet {3, ~fstatat_flags_known(version)};
    return rule;
}

// The kernel's answers are the run's circumstances, not faults: not listed
// among the run's answers.
SyscallRule for_programs(SyscallRule rule, const std::vector<std::string>& programs)
{
    rule.every_process = false;
    rule.programs = programs;
    rule.quiet = true;
    return rule;
}

}  // namespace

const YoungCall* young_call_named(const std::string& name)
{
    std::string entry = name;
    for (const char* socket_call : kSocketCallNames) {
        if (name == socket_call) {
            entry = "socket";
        }
    }
    if (name.size() > 6 && name.compare(name.size() - 6, 6, "time64") == 0) {
        entry = "time64";
    }
    for (const YoungCall& call : kYoungCalls) {
        if (entry == call.name) {
            return &call;
        }
    }
    return nullptr;
}

std::vector<SyscallRule> older_kernel_rules(const KernelVersion& version, const std::vector<std::string>& programs)
{
    return {for_programs(uname_release(version.text()), programs), for_programs(missing_calls(version), programs),
            for_programs(unknown_fstatat_flags(version), programs)};
}

}  // namespace applsim
