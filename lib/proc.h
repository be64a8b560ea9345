// Starting external programs directly by path (no shell): run and wait,
// fork with prepared child settings, and a pipe to a child's output or input.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <sys/types.h>

enum : int {
    PROC_NULL_STDIO = 0x01,
    PROC_RELEASE_LOCKS = 0x02,
    PROC_CLOSE_FDS = 0x04,  // reserved
    PROC_PATH_ONLY_ENV = 0x08,
    PROC_CHDIR_ROOT = 0x10,
    PROC_NEW_SESSION = 0x20,
    PROC_DETACH = 0x40,  // reserved
    PROC_RESET_PRIORITY = 0x80,

    PROC_FLAGS_STANDARD = 0xBB,
    PROC_FLAGS_KEEP_CWD = 0xAB,
};

// Runs `path` with the arguments up to the first null pointer and waits.
// Returns the exit code, 0 when the child was reaped by the system, -1 when
// it was killed by a signal or could not be waited for.
int proc_execl(const char* path, int flags, ...);
// proc_execl with PROC_FLAGS_STANDARD and up to four arguments (unused ones null).
int proc_exec(const char* path, const char* arg1, const char* arg2, const char* arg3, const char* arg4);
pid_t proc_fork(int flags);
pid_t proc_fork_close_io();

FILE* proc_popen(const char* path, const char* mode, ...);
char* proc_fgets(char* buffer, int size, FILE* stream);
int proc_pclose(FILE* stream);

// Helpers shared by the functions above.

// The argument vector handed to execv: `path` as element 0, then the
// arguments of `args` up to the first null pointer, then a null terminator.
// Allocated with malloc (release with free); null when memory runs out.
char** proc_argv_build(const char* path, va_list args);
// Puts descriptors 0, 1 and 2 on "/dev/null"; does nothing when it cannot
// be opened.
void proc_stdio_to_dev_null();
// waitpid(pid, status, 0), tried again whenever a signal interrupts it: the
// process id, or -1 with errno set (ECHILD when the system already collected
// the child).
pid_t proc_waitpid(pid_t pid, int* status);
