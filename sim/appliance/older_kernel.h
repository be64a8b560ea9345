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
// same young calls and would fail where the appliance's do not. So the
// answers are rules of the run's system-call supervisor
// (sim/appliance/syscall_supervisor.h) that cover the processes running a
// shipped program file, and every other process's call goes on to this
// machine's kernel. Being rules, they go together with a run's fault rules
// and its progress trace.
//
// Both word sizes: the rules name the x86_64 and the i386 numbers. A 32-bit
// program that runs under the emulator makes its calls through the
// emulator, which is not a shipped program: those go on unchanged (its
// calls are checked against the table instead, young_call_named).
#pragma once

#include "sim/appliance/syscall_supervisor.h"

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

// The rules that answer as `version` would, for the processes running one
// of `programs` (paths inside the appliance). The table starts at 2.6.32, the
// oldest kernel of the appliances: a version before it is answered as 2.6.32
// is, apart from fstatat's flags.
std::vector<SyscallRule> older_kernel_rules(const KernelVersion& version, const std::vector<std::string>& programs);

}  // namespace applsim
