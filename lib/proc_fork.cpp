// Fork with the child prepared by a set of flags, so that a program started
// from the updater does not depend on the updater's own surroundings.
#include "lib/error.h"
#include "lib/proc.h"

#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Keeps PATH (so programs can still find their helpers) and drops the rest
// of the environment, which could otherwise change how a tool behaves.
void keep_only_path_in_environment()
{
    const char* path = getenv("PATH");
    char* saved = path != nullptr ? strdup(path) : nullptr;
    clearenv();
    if (saved != nullptr) {
        setenv("PATH", saved, 1);
        free(saved);
    }
}

// The child's steps, in the order they must be applied: the environment
// and the standard streams are settled before the new session and the
// change of directory.
void prepare_child(int flags)
{
    if (flags & PROC_RESET_PRIORITY) {
        (void)setpriority(PRIO_PROCESS, 0, 0);
    }
    if (flags & PROC_PATH_ONLY_ENV) {
        keep_only_path_in_environment();
    }
    // PROC_RELEASE_LOCKS: this system takes no library file locks that a
    // child could inherit, so there is nothing to release.
    if (flags & PROC_NULL_STDIO) {
        proc_stdio_to_dev_null();
    }
    if (flags & PROC_NEW_SESSION) {
        (void)setsid();
    }
    if (flags & PROC_CHDIR_ROOT) {
        (void)chdir("/");
    }
}

}  // namespace

pid_t proc_fork(int flags)
{
    // Pending output would otherwise be written twice, once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ERROR_SET(ERROR_FORK_FAILED);
        return -1;
    }
    if (pid == 0) {
        prepare_child(flags);
    }
    return pid;
}
