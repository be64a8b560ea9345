// A plain fork whose child has its standard streams on /dev/null, for long
// running children that the caller polls itself.
#include "lib/error.h"
#include "lib/log.h"
#include "lib/proc.h"

#include <fcntl.h>
#include <unistd.h>

void proc_stdio_to_dev_null()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        return;
    }
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    // When 0, 1 or 2 was free, /dev/null landed on it and must stay open.
    if (fd > STDERR_FILENO) {
        close(fd);
    }
}

pid_t proc_fork_close_io()
{
    pid_t pid = fork();
    if (pid < 0) {
        SYSLOG_ERR("fork error, errno=%m");
        ERROR_SET(ERROR_FORK_FAILED);
        return -1;
    }
    if (pid == 0) {
        proc_stdio_to_dev_null();
    }
    return pid;
}
