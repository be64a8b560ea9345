#include "lib/scratch_file.h"

#include "lib/bounded_format.h"
#include "lib/fopen_no_follow.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int scratch_file_create(const char* path)
{
    // A directory is another user's (we make none at these names): what it
    // holds is theirs, so it is moved aside rather than emptied or left to
    // fail every command that writes here.
    if (unlink(path) != 0 && errno != ENOENT && !(errno == EISDIR && tmp_name_move_aside(path) == 0)) {
        return -1;
    }
    // O_EXCL with O_NOFOLLOW: a link put there since the removal is never
    // followed, and the creation fails instead.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    close(fd);
    return 0;
}

FILE* scratch_file_open_read(const char* path)
{
    return fopen_no_follow(path, O_RDONLY, "r");
}

int tmp_name_move_aside(const char* path)
{
    struct stat st {};
    if (lstat(path, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    char aside[PATH_MAX];
    if (!bounded_format(aside, "%s.XXXXXX", path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // rename(2) replaces an empty directory by a directory and a file by
    // anything else; the kinds must match.
    if (S_ISDIR(st.st_mode)) {
        if (mkdtemp(aside) == nullptr) {
            return -1;
        }
    } else {
        int fd = mkostemp(aside, O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        close(fd);
    }
    if (rename(path, aside) != 0) {
        // Swapped for another kind since it was looked at: the fresh name
        // goes again, and the caller fails as before.
        int err = errno;
        remove(aside);
        errno = err;
        return -1;
    }
    return 0;
}
