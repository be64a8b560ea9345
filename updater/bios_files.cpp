#include "updater/bios_files.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "lib/bounded_format.h"
#include "lib/raii.h"

namespace {

bool write_all(int fd, const char* data, ssize_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, data, static_cast<size_t>(size));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool copy_contents(int from, int to)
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
        if (!write_all(to, buffer, n)) {
            return false;
        }
    }
}

}  // namespace

bool bios_file_exists(const char* path)
{
    return access(path, F_OK) == 0;
}

bool bios_char_node_create(const char* path, unsigned major, unsigned minor)
{
    // An existing node is the one an earlier update (or the system) made.
    return mknod(path, S_IFCHR | 0640, makedev(major, minor)) == 0 || errno == EEXIST;
}

bool bios_command_format(BiosCommandLine& line, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool fitted = bounded_vformat(line, sizeof line, fmt, ap);
    va_end(ap);
    return fitted;
}

bool bios_file_copy_over(const char* source, const char* target)
{
    char scratch[4096];
    if (!bounded_format(scratch, "%s.new", target)) {
        return false;
    }
    unique_fd from(open(source, O_RDONLY | O_CLOEXEC));
    if (!from) {
        return false;
    }
    unlink(scratch);
    unique_fd to(open(scratch, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!to) {
        return false;
    }
    // The image is read again by the flash tool after this returns, and a
    // retry may find it after a power cut: it must be whole on disk before
    // it takes the target's name.
    bool copied = copy_contents(from.get(), to.get()) && fsync(to.get()) == 0;
    to.reset();
    if (!copied || rename(scratch, target) != 0) {
        unlink(scratch);
        return false;
    }
    return true;
}
