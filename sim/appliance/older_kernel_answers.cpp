// The supervisor side of the older kernel's answers (sim/appliance/older_kernel.h):
// each call that the filter sends here is answered as the older kernel would
// when it comes from a shipped program, and goes on to this machine's kernel
// when it comes from anything else.
#include "sim/appliance/older_kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace applsim {

namespace {

struct FileId {
    dev_t device;
    ino_t inode;
};

struct Supervision {
    KernelVersion version;
    std::vector<FileId> shipped;
    std::string proc;
};

// Whether process `pid` runs one of the shipped program files now. Asked at
// each call, so a child that has executed a tool is no longer one.
bool runs_shipped_program(const Supervision& s, pid_t pid)
{
    struct stat st {};
    if (stat((s.proc + "/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) {
        return false;
    }
    for (const FileId& id : s.shipped) {
        if (id.device == st.st_dev && id.inode == st.st_ino) {
            return true;
        }
    }
    return false;
}

// The kernel names the machine "i686" to a process with the 32-bit
// personality.
bool has_32bit_personality(const Supervision& s, pid_t pid)
{
    FILE* file = fopen((s.proc + "/" + std::to_string(pid) + "/personality").c_str(), "re");
    if (file == nullptr) {
        return false;
    }
    unsigned long persona = 0;
    const bool read = fscanf(file, "%lx", &persona) == 1;
    fclose(file);
    return read && (persona & PER_MASK) == PER_LINUX32;
}

// uname with the older release, written into the caller's buffer.
int answer_uname(const Supervision& s, const seccomp_notif& call)
{
    struct utsname names {};
    uname(&names);
    snprintf(names.release, sizeof names.release, "%s", s.version.text().c_str());
    if (call.data.arch == AUDIT_ARCH_I386 || has_32bit_personality(s, static_cast<pid_t>(call.pid))) {
        snprintf(names.machine, sizeof names.machine, "i686");
    }
    iovec local {&names, sizeof names};
    iovec remote {reinterpret_cast<void*>(call.data.args[0]), sizeof names};
    if (process_vm_writev(static_cast<pid_t>(call.pid), &local, 1, &remote, 1, 0) !=
        static_cast<ssize_t>(sizeof names)) {
        return -EFAULT;
    }
    return 0;
}

bool is_call(const seccomp_notif& call, long x86_64, long i386)
{
    const long nr = call.data.nr;
    return call.data.arch == AUDIT_ARCH_I386 ? nr == i386 : nr == x86_64;
}

// The older kernel's answer: 0 or a negative errno.
int older_answer(const Supervision& s, const seccomp_notif& call)
{
    if (is_call(call, SYS_uname, 122)) {
        return answer_uname(s, call);
    }
    if (is_call(call, SYS_newfstatat, 300)) {
        return -EINVAL;  // the filter sends only the flags this kernel does not know
    }
    return -ENOSYS;  // the filter sends only the calls this kernel does not have
}

void answer(int listener, const Supervision& s, const seccomp_notif& call, seccomp_notif_resp* response)
{
    response->id = call.id;
    response->val = 0;
    response->error = 0;
    response->flags = 0;
    if (!runs_shipped_program(s, static_cast<pid_t>(call.pid))) {
        response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
        response->error = older_answer(s, call);
    }
    // Fails when the caller has gone meanwhile: nothing left to answer.
    (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
}

}  // namespace

void answer_as_kernel(int listener, const KernelVersion& version, const std::vector<std::string>& shipped,
                      const std::string& proc)
{
    Supervision s {version, {}, proc};
    for (const std::string& path : shipped) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            s.shipped.push_back({st.st_dev, st.st_ino});
        }
    }
    seccomp_notif_sizes sizes {};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        return;
    }
    // The kernel may know larger records than these headers: sized by it.
    std::vector<char> call_buffer(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> response_buffer(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto* call = reinterpret_cast<seccomp_notif*>(call_buffer.data());
    auto* response = reinterpret_cast<seccomp_notif_resp*>(response_buffer.data());
    for (;;) {
        pollfd pfd {listener, POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((pfd.revents & POLLIN) == 0) {
            return;  // POLLHUP: no process under the filter is left
        }
        std::memset(call_buffer.data(), 0, call_buffer.size());
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, call) != 0) {
            if (errno == EINTR || errno == ENOENT) {
                continue;  // ENOENT: the caller went before its call was read
            }
            return;
        }
        std::memset(response_buffer.data(), 0, response_buffer.size());
        answer(listener, s, *call, response);
    }
}

}  // namespace applsim
