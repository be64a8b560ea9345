// A pipe to a program's output or input, started directly by path (no
// shell), and the list of open pipe streams that lets proc_pclose find the
// child of a stream and keeps one child from holding another child's pipe.
#include "lib/error.h"
#include "lib/proc.h"
#include "lib/raii.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct PopenRecord {
    FILE* stream;
    pid_t pid;
    PopenRecord* next;
};

// Newest first. Guarded by g_popen_lock.
PopenRecord* g_popen_list = nullptr;
std::atomic<int> g_popen_lock{0};

void popen_list_lock()
{
    unsigned spins = 0;
    while (g_popen_lock.exchange(1, std::memory_order_acquire) != 0) {
        if (++spins == 65536) {
            sched_yield();
            spins = 0;
        }
    }
}

void popen_list_unlock()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    g_popen_lock.store(0, std::memory_order_release);
}

struct PopenMode {
    bool read = false;
    bool write = false;
    bool keep_cloexec = false;
    bool child_stdout = true;  // selected for the pipe in read mode
    bool child_stderr = false;
};

// Each character may override an earlier one; exactly one of "r" and "w".
bool parse_mode(const char* text, PopenMode& mode)
{
    for (const char* c = text; *c != '\0'; ++c) {
        switch (*c) {
        case 'r': mode.read = true; break;
        case 'w': mode.write = true; break;
        case 'e': mode.keep_cloexec = true; break;
        case 'B': mode.child_stdout = true; mode.child_stderr = true; break;
        case 'E': mode.child_stdout = false; mode.child_stderr = true; break;
        default: return false;
        }
    }
    return mode.read != mode.write;
}

// Puts the child's pipe end on `target`. dup2 clears the close-on-exec mark
// of the copy; when the end already is `target`, the mark is cleared directly.
void pipe_end_onto(int end, int target)
{
    if (end == target) {
        fcntl(end, F_SETFD, 0);
    } else {
        dup2(end, target);
    }
}

[[noreturn]] void run_child(const PopenMode& mode, int child_end, int parent_end, char** argv)
{
    // Pipes of earlier streams are not close-on-exec (unless opened with
    // "e"); a child holding one would keep that pipe from ever reaching end
    // of file. They are closed first, before the standard descriptors are
    // set up, so that an old stream on 0, 1 or 2 cannot take the new ones away.
    // No lock here: this copy of the process has one thread, and a lock held
    // by another thread at the fork would never be released in it.
    for (PopenRecord* r = g_popen_list; r != nullptr; r = r->next) {
        int fd = fileno(r->stream);
        if (fd >= 0 && fd != child_end && fd != parent_end) {
            close(fd);
        }
    }

    if (mode.write) {
        pipe_end_onto(child_end, STDIN_FILENO);
    } else {
        if (mode.child_stdout) {
            pipe_end_onto(child_end, STDOUT_FILENO);
        }
        if (mode.child_stderr) {
            pipe_end_onto(child_end, STDERR_FILENO);
        }
    }

    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        if (mode.write) {
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
        } else {
            dup2(null_fd, STDIN_FILENO);
            if (!mode.child_stdout) {
                dup2(null_fd, STDOUT_FILENO);
            }
            if (!mode.child_stderr) {
                dup2(null_fd, STDERR_FILENO);
            }
        }
        if (null_fd > STDERR_FILENO) {
            close(null_fd);
        }
    }

    execv(argv[0], argv);
    _exit(127);
}

}  // namespace

FILE* proc_popen(const char* path, const char* mode_text, ...)
{
    if (mode_text == nullptr || path == nullptr) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return nullptr;
    }
    va_list args;
    va_start(args, mode_text);
    unique_malloc<char*> argv(proc_argv_build(path, args));
    va_end(args);
    if (!argv) {
        ERROR_SET(ERROR_OUT_OF_MEMORY);
        return nullptr;
    }

    PopenMode mode;
    if (!parse_mode(mode_text, mode)) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return nullptr;
    }

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ERROR_SET(ERROR_SYSTEM_FAILED);
        return nullptr;
    }
    unique_fd parent_end(mode.read ? ends[0] : ends[1]);
    unique_fd child_end(mode.read ? ends[1] : ends[0]);

    auto* record = static_cast<PopenRecord*>(malloc(sizeof(PopenRecord)));
    if (record == nullptr) {
        ERROR_SET(ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    unique_malloc<PopenRecord> record_owner(record);

    // The stream is opened before the child is started: should it fail,
    // there is no child yet that nobody would ever wait for.
    unique_file stream(fdopen(parent_end.get(), mode.read ? "r" : "w"));
    if (!stream) {
        ERROR_SET(ERROR_OPEN_FAILED);
        return nullptr;
    }
    parent_end.release();  // owned by the stream now

    pid_t pid = fork();
    if (pid == 0) {
        run_child(mode, child_end.get(), fileno(stream.get()), argv.get());
    }
    child_end.reset();
    if (pid < 0) {
        ERROR_SET(ERROR_FORK_FAILED);
        return nullptr;
    }

    if (!mode.keep_cloexec) {
        fcntl(fileno(stream.get()), F_SETFD, 0);
    }

    record->stream = stream.release();
    record->pid = pid;
    record_owner.release();
    popen_list_lock();
    record->next = g_popen_list;
    g_popen_list = record;
    popen_list_unlock();
    return record->stream;
}

int proc_pclose(FILE* stream)
{
    if (stream == nullptr) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }

    pid_t pid = -1;
    popen_list_lock();
    for (PopenRecord** link = &g_popen_list; *link != nullptr; link = &(*link)->next) {
        PopenRecord* record = *link;
        if (record->stream == stream) {
            fclose(stream);
            *link = record->next;
            pid = record->pid;
            free(record);
            break;
        }
    }
    popen_list_unlock();

    if (pid < 0) {
        // Not one of ours: the stream is left to its owner.
        ERROR_SET(ERROR_CHILD_FAILED);
        return -1;
    }

    int status = 0;
    if (proc_waitpid(pid, &status) < 0) {
        if (errno == ECHILD) {
            return 0;
        }
        ERROR_SET(ERROR_CHILD_FAILED);
        return -1;
    }
    return status;
}
