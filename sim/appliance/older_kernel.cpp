#include "sim/appliance/older_kernel.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <vector>

namespace applsim {

std::string KernelVersion::text() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

namespace {

struct CallSince {
    long number;
    KernelVersion since;
};

// The calls of the C library and the tools that came after 2.6.32, with the
// release that brought each.
const CallSince kCalls[] = {
    {SYS_pipe2, {2, 6, 27}},
    {SYS_dup3, {2, 6, 27}},
    {SYS_accept4, {2, 6, 28}},
    {SYS_eventfd2, {2, 6, 27}},
    {SYS_epoll_create1, {2, 6, 27}},
    {SYS_inotify_init1, {2, 6, 27}},
    {SYS_signalfd4, {2, 6, 27}},
    {SYS_preadv, {2, 6, 30}},
    {SYS_pwritev, {2, 6, 30}},
    {SYS_recvmmsg, {2, 6, 33}},
    {SYS_prlimit64, {2, 6, 36}},
    {SYS_fanotify_init, {2, 6, 37}},
    {SYS_name_to_handle_at, {2, 6, 39}},
    {SYS_syncfs, {2, 6, 39}},
    {SYS_sendmmsg, {3, 0, 0}},
    {SYS_setns, {3, 0, 0}},
    {SYS_process_vm_readv, {3, 2, 0}},
    {SYS_renameat2, {3, 15, 0}},
    {SYS_getrandom, {3, 17, 0}},
    {SYS_memfd_create, {3, 17, 0}},
    {SYS_execveat, {3, 19, 0}},
    {SYS_copy_file_range, {4, 5, 0}},
    {SYS_statx, {4, 11, 0}},
    {SYS_rseq, {4, 18, 0}},
    {SYS_pidfd_send_signal, {5, 1, 0}},
    {SYS_pidfd_open, {5, 3, 0}},
    {SYS_clone3, {5, 3, 0}},
    {SYS_openat2, {5, 6, 0}},
    {SYS_pidfd_getfd, {5, 6, 0}},
    {SYS_faccessat2, {5, 8, 0}},
    {SYS_close_range, {5, 9, 0}},
    {SYS_epoll_pwait2, {5, 11, 0}},
    {SYS_futex_waitv, {5, 16, 0}},
};

constexpr KernelVersion kEmptyPathSince = {2, 6, 39};

sock_filter statement(unsigned short code, unsigned k)
{
    return BPF_STMT(code, k);
}

sock_filter jump(unsigned short code, unsigned k, unsigned char if_true, unsigned char if_false)
{
    return BPF_JUMP(code, k, if_true, if_false);
}

}  // namespace

bool answer_as_kernel(const KernelVersion& version)
{
    std::vector<sock_filter> filter;
    // A program of another word size has other numbers: let it be.
    filter.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    filter.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    filter.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const CallSince& call : kCalls) {
        if (version < call.since) {
            filter.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.number), 0, 1));
            filter.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
        }
    }
    if (version < kEmptyPathSince) {
        filter.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_newfstatat, 0, 3));
        filter.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])));
        filter.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1));
        filter.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL));
    }
    filter.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program {static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace applsim
