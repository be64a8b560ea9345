/*
 * Moves the process into a new mount namespace, marks every mount there private, then mounts a 64
 * MB tmpfs on /tmp; any failed step exits with status 99.
 */
#include "fuzz/private_tmp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char* what)
{
    fprintf(stderr, "private mount namespace: %s: %s\n", what, strerror(errno));
    _exit(99);
}

}  // namespace

void fuzz_enter_private_tmp()
{
    // Set only after all three steps succeed, so later calls in the same process return at once.
    static bool entered = false;
    if (entered) {
        return;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        die("unshare");
    }
    // Private first, or the tmpfs would propagate back to the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        die("make / private");
    }
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777,size=64m") != 0) {
        die("/tmp");
    }
    entered = true;
}
