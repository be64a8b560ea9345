// The system calls of an older kernel, for the shipped programs of a run.
//
// The static programs carry no kernel check of their own, so what an older
// appliance does with them is what its kernel answers: a call it does not
// have fails with ENOSYS, fstatat refuses the flags it does not know with
// EINVAL (AT_EMPTY_PATH, which the C library's fstat is built on, came with
// 2.6.39), and uname names the older release (the BIOS update picks its
// drivers by it).
//
// Only the shipped programs (the run's program and the appliance's
// get_key_value) get these answers. On an appliance the shell, cp, xz and
// mount are its own and work on its kernel; this machine's tools make the
// same young calls and would fail where the appliance's do not. So a seccomp
// filter sends the calls in question to a supervisor in the appliance's
// init (seccomp user notification), which answers them for a process whose
// program file is a shipped one and lets every other process's call go on
// to this machine's kernel.
//
// Both word sizes: the filter knows the x86_64 and the i386 call numbers. A
// 32-bit program that runs under the emulator makes its calls through the
// emulator, which is not a shipped program: those go on unchanged (its
// calls are checked against the table instead, young_call_named).
#pragma once

#include <string>
#include <vector>

namespace applsim {

struct KernelVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;

    friend bool operator==(const KernelVersion&, const KernelVersion&) = default;
    friend auto operator<=>(const KernelVersion&, const KernelVersion&) = default;
    std::string text() const;
};

// A system call that came after the oldest kernel the appliances run, with
// the release that brought it. Numbers of -1: no such call on that word size.
struct YoungCall {
    const char* name;
    long x86_64;
    long i386_first;  // i386 numbers: one call, or a range of calls of one release
    long i386_last;
    KernelVersion since;
};

// The table's entry for the call named `name` (as strace and QEMU name them),
// or nullptr when the call is not younger than 2.6.32.
const YoungCall* young_call_named(const std::string& name);

// The table starts at 2.6.32, the oldest kernel of the appliances: a
// version before it is answered as 2.6.32 is, apart from fstatat's flags.
//
// In the forked child, before exec: from here on the calls in question of
// this process and its children wait for the supervisor. The listener
// descriptor to hand to it, or -1 (errno set) when the filter cannot be loaded.
int older_kernel_filter(const KernelVersion& version);

// The supervisor, in the appliance's init: answers the calls that reach
// `listener` until no process under the filter is left. `shipped` are the
// host paths of the shipped program files, `proc` the host path of the
// appliance's /proc (whose process ids the notifications carry).
void answer_as_kernel(int listener, const KernelVersion& version, const std::vector<std::string>& shipped,
                      const std::string& proc);

}  // namespace applsim
