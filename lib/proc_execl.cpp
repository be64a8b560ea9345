// Running a program directly by path (execv, no shell) and waiting for it:
// arguments reach the program exactly as given, whatever characters they hold.
#include "lib/error.h"
#include "lib/proc.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

char** proc_argv_build(const char* path, va_list args)
{
    va_list counting;
    va_copy(counting, args);
    size_t count = 0;
    while (va_arg(counting, const char*) != nullptr) {
        ++count;
    }
    va_end(counting);

    auto** argv = static_cast<char**>(malloc((count + 2) * sizeof(char*)));
    if (argv == nullptr) {
        return nullptr;
    }
    argv[0] = const_cast<char*>(path);
    for (size_t i = 1; i <= count; ++i) {
        argv[i] = const_cast<char*>(va_arg(args, const char*));
    }
    argv[count + 1] = nullptr;
    return argv;
}

namespace {

// With SA_NOCLDWAIT the kernel reaps our children itself and waitpid could
// never see the exit code, so the flag is lifted while the child runs.
bool lift_no_child_wait()
{
    struct sigaction action {};
    if (sigaction(SIGCHLD, nullptr, &action) != 0 || !(action.sa_flags & SA_NOCLDWAIT)) {
        return false;
    }
    action.sa_flags &= ~SA_NOCLDWAIT;
    return sigaction(SIGCHLD, &action, nullptr) == 0;
}

void restore_no_child_wait()
{
    struct sigaction action {};
    if (sigaction(SIGCHLD, nullptr, &action) == 0) {
        action.sa_flags |= SA_NOCLDWAIT;
        (void)sigaction(SIGCHLD, &action, nullptr);
    }
}

[[noreturn]] void exec_in_child(const char* path, va_list args)
{
    char** argv = proc_argv_build(path, args);
    if (argv != nullptr) {
        execv(path, argv);
        free(argv);
    }
    // Neither exit handlers nor stdio buffers of the parent's copy may run.
    _exit(255);
}

// The exit code of the child, 0 when the system already collected it, -1
// when it died of a signal or cannot be waited for.
int wait_exit_code(pid_t pid)
{
    int status = 0;
    if (proc_waitpid(pid, &status) < 0) {
        return errno == ECHILD ? 0 : -1;
    }
    if (WIFSIGNALED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

int proc_execl(const char* path, int flags, ...)
{
    const bool lifted = lift_no_child_wait();

    int result;
    pid_t pid = proc_fork(flags);
    if (pid == 0) {
        va_list args;
        va_start(args, flags);
        exec_in_child(path, args);
    }
    if (pid < 0) {
        result = -1;
    } else {
        result = wait_exit_code(pid);
    }

    if (lifted) {
        restore_no_child_wait();
    }
    if (result == -1) {
        ERROR_SET(ERROR_EXEC_FAILED);
    }
    return result;
}

int proc_exec(const char* path, const char* arg1, const char* arg2, const char* arg3, const char* arg4)
{
    return proc_execl(path, PROC_FLAGS_STANDARD, arg1, arg2, arg3, arg4, static_cast<const char*>(nullptr));
}
