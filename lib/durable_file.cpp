#include "lib/durable_file.h"

#include "lib/bounded_format.h"
#include "lib/disk_cache_flush.h"
#include "lib/raii.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using PathBuffer = char[4096];

// The names a replacement of a file uses beside it: "<path>.new" for the
// content being written, "<path>.old" for the file it replaces.
struct SideNames {
    PathBuffer temporary;
    PathBuffer aside;

    bool form(const char* path)
    {
        if (!bounded_format(temporary, "%s.new", path) || !bounded_format(aside, "%s.old", path)) {
            errno = ENAMETOOLONG;
            return false;
        }
        return true;
    }
};

// The file written to the disk, then the disk's cache emptied: without the
// flush the write may wait in the cache behind later ones.
int fsync_flushed(int fd, const char* device)
{
    if (fsync(fd) != 0) {
        return -1;
    }
    return device == nullptr ? 0 : disk_cache_flush(device);
}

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

// A name of ours removed without leaving content that no directory names:
// when it is the file's only name, the file is emptied and made durable
// first, so that a cut before the removal reaches the disk leaves an empty
// file, or an empty inode without a name, both of which the start-up check
// repairs. A file that has another name keeps its content there. 0 when the
// name is gone (or was never there), -1 with errno set.
int release_name(const char* name, const char* device)
{
    unique_fd fd(open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        ftruncate(fd.get(), 0) == 0) {
        fsync_flushed(fd.get(), device);
    }
    fd.reset();
    if (unlink(name) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    return durable_sync_parent(name, device);
}

// An empty "<path>.new", named on the disk before any of its data
// is written: ext2 writes a file's inode and its directory entry in blocks
// of their own, in no order of ours, and an inode with data that no entry
// names is what the start-up check (e2fsck -p) will not repair by itself.
// An empty one without a name, or a name of a file not yet there, it does.
unique_fd create_named_temporary(const char* temporary, const char* device)
{
    // A name left by an earlier cut is ours to replace.
    if (release_name(temporary, device) != 0) {
        return unique_fd();
    }
    unique_fd fd(open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // The inode and the name are flushed once, together: both are written
    // before the flush, and only their order against the data matters.
    if (fd && (fsync(fd.get()) != 0 || durable_sync_parent(temporary, device) != 0)) {
        int saved = errno;
        fd.reset();
        unlink(temporary);  // still empty
        errno = saved;
    }
    return fd;
}

// A second name "<path>.old" for the regular file at `path`, on the disk
// before the rename takes `path` from it, so that its content is never
// without a name. 1 when named, 0 when there is no such file or the file
// system cannot give it a second name (nothing to keep named), -1 with
// errno set when the name could not be made.
int name_replaced_file_aside(const char* path, const char* aside, const char* device)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISREG(st.st_mode)) {
        return 0;
    }
    // A name left aside by an earlier cut is ours to replace.
    if (release_name(aside, device) != 0) {
        return -1;
    }
    if (link(path, aside) != 0) {
        // A file system without hard links (vfat) has no inode apart from
        // its names either: the plain rename is all there is.
        return errno == EPERM || errno == EOPNOTSUPP ? 0 : -1;
    }
    if (durable_sync_parent(aside, device) != 0) {
        int saved = errno;
        unlink(aside);
        errno = saved;
        return -1;
    }
    return 1;
}

// Writes the content through `fill` into "<path>.new", makes it durable and
// renames it over `path`, then makes the directory durable: a cut leaves the
// old file or the new one, never a part, and on ext2 nothing that the
// start-up check gives up on.
template <typename Fill>
int replace_through_temporary(const char* path, const char* device, Fill fill)
{
    SideNames side;
    if (!side.form(path)) {
        return -1;
    }
    const char* temporary = side.temporary;
    const char* aside = side.aside;
    unique_fd fd = create_named_temporary(temporary, device);
    bool written = fd && fill(fd.get()) && fsync_flushed(fd.get(), device) == 0 && close(fd.release()) == 0;
    int aside_named = written ? name_replaced_file_aside(path, aside, device) : 0;
    if (!written || aside_named < 0 || rename(temporary, path) != 0) {
        int saved = errno;
        release_name(temporary, device);
        if (aside_named > 0) {
            unlink(aside);  // a second name: the content keeps the first
        }
        errno = saved;
        return -1;
    }
    if (durable_sync_parent(path, device) != 0) {
        return -1;
    }
    // The replacement is done and durable; a name aside that cannot be
    // removed now is removed by the next replacement or tidy.
    if (aside_named > 0) {
        release_name(aside, device);
    }
    return 0;
}

}  // namespace

int durable_sync_path(const char* path, const char* device)
{
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    return fsync_flushed(fd.get(), device);
}

int durable_sync_entries(const char* directory, const char* const* names, size_t count, const char* device,
                         std::string* failed)
{
    // A directory given with its trailing slash is joined without another.
    const size_t length = strlen(directory);
    const char* separator = length > 0 && directory[length - 1] == '/' ? "" : "/";
    for (size_t i = 0; i <= count; ++i) {
        char path[4096];
        const bool last = i == count;
        const bool formed = last ? bounded_format(path, "%s", directory)
                                 : bounded_format(path, "%s%s%s", directory, separator, names[i]);
        if (!formed) {
            errno = ENAMETOOLONG;
        }
        if (!formed || durable_sync_path(path, last ? device : nullptr) != 0) {
            if (failed != nullptr) {
                int saved = errno;
                *failed = formed ? path : directory;
                errno = saved;
            }
            return -1;
        }
    }
    return 0;
}

int durable_sync_file_system(const char* path, const char* device)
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
    return fsync_flushed(fd.get(), device);
}

int durable_sync_parent(const char* path, const char* device)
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
    return durable_sync_path(parent, device);
}

int durable_file_replace(const char* path, const char* data, size_t size, const char* device)
{
    return replace_through_temporary(path, device, [=](int fd) { return write_all(fd, data, size); });
}

int durable_file_tidy(const char* path, const char* device)
{
    SideNames side;
    if (!side.form(path)) {
        return -1;
    }
    int temporary_gone = release_name(side.temporary, device);
    return release_name(side.aside, device) == 0 && temporary_gone == 0 ? 0 : -1;
}

int durable_file_copy(const char* source, const char* path, const char* device)
{
    unique_fd from(open(source, O_RDONLY | O_CLOEXEC));
    if (!from) {
        return -1;
    }
    return replace_through_temporary(path, device, [&](int fd) { return copy_all(from.get(), fd); });
}
