// The system calls of an older kernel, for the program of a run. The static
// programs carry no kernel check of their own, so what an older appliance
// does with them is what its kernel answers: a call it does not have fails
// with ENOSYS, and fstatat's AT_EMPTY_PATH, which the C library's fstat is
// built on, fails with EINVAL before 2.6.39. A seccomp filter gives exactly
// these answers to the program and everything it starts.
//
// Only for 64-bit programs: the filter knows the x86_64 call numbers.
#pragma once

#include <string>

namespace applsim {

struct KernelVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;

    friend bool operator==(const KernelVersion&, const KernelVersion&) = default;
    friend auto operator<=>(const KernelVersion&, const KernelVersion&) = default;
    std::string text() const;
};

// In the forked child, before exec: from here on the process and its children
// get `version`'s answers. False (errno set) when the filter cannot be loaded.
bool answer_as_kernel(const KernelVersion& version);

}  // namespace applsim
