// Waiting for one child without losing it to a signal that interrupts the wait.
#include "lib/proc.h"

#include <cerrno>
#include <sys/wait.h>

pid_t proc_waitpid(pid_t pid, int* status)
{
    pid_t done;
    do {
        done = waitpid(pid, status, 0);
    } while (done < 0 && errno == EINTR);
    return done;
}
