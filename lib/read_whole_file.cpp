/*
 * Reads a regular file to its end in 64 KiB chunks, appending each chunk to the caller's string.
 */
#include "lib/read_whole_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/raii.h"

bool read_whole_file(const char* path, std::string* content)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check below then
    // rejects.
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        // The string is never cleared: a later failed read returns false with the earlier chunks
        // already appended.
        content->append(buffer, static_cast<size_t>(n));
    }
}
