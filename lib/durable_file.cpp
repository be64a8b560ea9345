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

bool copy_all(int from, int to)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        if (!write_all(to, buffer, static_cast<size_t>(n))) {
            return false;
        }
    }
}

// Writes the content through `fill` into "<path>.new", makes it durable and
// renames it over `path`, then makes the directory durable: a cut leaves the
// old file or the new one, never a part.
template <typename Fill>
int replace_through_temporary(const char* path, Fill fill)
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
    unique_fd fd(open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    bool written = fd && fill(fd.get()) && fsync(fd.get()) == 0 && close(fd.release()) == 0;
    if (!written || rename(temporary, path) != 0) {
        int saved = errno;
        unlink(temporary);
        errno = saved;
        return -1;
    }
    return durable_sync_parent(path);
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

int durable_sync_file_system(const char* path)
{
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    if (syncfs(fd.get()) != 0) {
        if (errno != ENOSYS) {
            return -1;
        }
        sync();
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
    return replace_through_temporary(path, [=](int fd) { return write_all(fd, data, size); });
}

int durable_file_copy(const char* source, const char* path)
{
    unique_fd from(open(source, O_RDONLY | O_CLOEXEC));
    if (!from) {
        return -1;
    }
    return replace_through_temporary(path, [&](int fd) { return copy_all(from.get(), fd); });
}
