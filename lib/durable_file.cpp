#include "lib/durable_file.h"

#include "lib/bounded_format.h"
#include "lib/raii.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

using PathBuffer = char[4096];

bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The temporary file, complete and on the disk before it takes the name.
bool write_durably(const char* path, const char* data, size_t size)
{
    unique_fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd || !write_all(fd.get(), data, size) || fsync(fd.get()) != 0) {
        return false;
    }
    return close(fd.release()) == 0;
}

}  // namespace

int durable_sync_path(const char* path)
{
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    return fsync(fd.get()) == 0 ? 0 : -1;
}

int durable_sync_parent(const char* path)
{
    PathBuffer parent;
    if (!bounded_format(parent, "%s", path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char* slash = strrchr(parent, '/');
    if (slash == nullptr) {
        bounded_format(parent, ".");
    } else if (slash == parent) {
        parent[1] = '\0';
    } else {
        *slash = '\0';
    }
    return durable_sync_path(parent);
}

int durable_file_replace(const char* path, const char* data, size_t size)
{
    PathBuffer temporary;
    if (!bounded_format(temporary, "%s.new", path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A name left by an earlier cut is ours to replace.
    if (unlink(temporary) != 0 && errno != ENOENT) {
        return -1;
    }
    if (!write_durably(temporary, data, size) || rename(temporary, path) != 0) {
        int saved = errno;
        unlink(temporary);
        errno = saved;
        return -1;
    }
    return durable_sync_parent(path);
}
