#include "lib/scratch_file.h"

#include "lib/fopen_no_follow.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int scratch_file_create(const char* path)
{
    // A directory of another user (empty: nothing of theirs is lost) is
    // removed as well; root may remove anything in a sticky folder.
    if (unlink(path) != 0 && errno != ENOENT && !(errno == EISDIR && rmdir(path) == 0)) {
        return -1;
    }
    // O_EXCL with O_NOFOLLOW: a link put there since the removal is never
    // followed, and the creation fails instead.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
