/*
 * Opens a path as a stdio stream without following a symbolic link at its name, and tells whether
 * a stat record is a regular file with one link.
 */
#include "lib/fopen_no_follow.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

FILE* fopen_no_follow(const char* path, int flags, const char* mode)
{
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = fdopen(fd, mode);
    if (file == nullptr) {
        // close may change errno, so it is saved and restored for the caller to see why fdopen
        // failed.
        int err = errno;
        close(fd);
        errno = err;
    }
    return file;
}

bool is_lone_regular_file(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}
