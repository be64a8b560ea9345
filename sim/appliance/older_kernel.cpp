#include "sim/appliance/older_kernel.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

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

constexpr long kI386Uname = 122;
constexpr long kI386Fstatat64 = 300;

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

sock_filter statement(unsigned short code, unsigned k)
{
    return BPF_STMT(code, k);
}

sock_filter jump(unsigned short code, unsigned k, unsigned char if_true, unsigned char if_false)
{
    return BPF_JUMP(code, k, if_true, if_false);
}

// The filter's part for one word size: every call in question goes to the
// supervisor, everything else is allowed.
std::vector<sock_filter> arch_part(const KernelVersion& version, bool i386)
{
    const sock_filter to_supervisor = statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    std::vector<sock_filter> part;
    part.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const YoungCall& call : kYoungCalls) {
        if (!(version < call.since)) {
            continue;
        }
        if (i386) {
            part.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, static_cast<unsigned>(call.i386_first), 0, 2));
            part.push_back(jump(BPF_JMP | BPF_JGT | BPF_K, static_cast<unsigned>(call.i386_last), 1, 0));
            part.push_back(to_supervisor);
        } else if (call.x86_64 >= 0) {
            part.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.x86_64), 0, 1));
            part.push_back(to_supervisor);
        }
    }
    part.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(i386 ? kI386Uname : SYS_uname), 0, 1));
    part.push_back(to_supervisor);
    const unsigned unknown_flags = ~fstatat_flags_known(version);
    part.push_back(
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(i386 ? kI386Fstatat64 : SYS_newfstatat), 0, 3));
    part.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])));
    part.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, unknown_flags, 0, 1));
    part.push_back(to_supervisor);
    part.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return part;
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

int older_kernel_filter(const KernelVersion& version)
{
    const std::vector<sock_filter> x86_64 = arch_part(version, false);
    const std::vector<sock_filter> i386 = arch_part(version, true);
    std::vector<sock_filter> filter;
    filter.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    filter.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    filter.push_back(statement(BPF_JMP | BPF_JA, static_cast<unsigned>(x86_64.size())));
    filter.insert(filter.end(), x86_64.begin(), x86_64.end());
    filter.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0));
    filter.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.insert(filter.end(), i386.begin(), i386.end());
    sock_fprog program {static_cast<unsigned short>(filter.size()), filter.data()};
    return static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

}  // namespace applsim
