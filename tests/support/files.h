// Whole-file and whole-stream reads and writes for the tests. A helper that
// cannot do its part fails the running test; those that return a result can
// also be used in a child process, which reports through its exit code.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace test_support {

// Everything left to read on the stream.
inline std::string read_stream(FILE* stream)
{
    std::string content;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stream)) > 0) {
        content.append(buf, n);
    }
    return content;
}

// Everything left to read on the descriptor, up to its end of file; the
// descriptor stays open.
inline std::string read_all(int fd)
{
    std::string content;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            content.append(buf, static_cast<size_t>(n));
        }
    }
    return content;
}

// Reads the whole file; false when it cannot be opened (nothing is reported:
// for tests that expect a file to be missing).
inline bool read_file(const std::string& path, std::string& content)
{
    FILE* f = fopen(path.c_str(), "rbe");
    if (f == nullptr) {
        return false;
    }
    content = read_stream(f);
    fclose(f);
    return true;
}

// The whole file; a file that cannot be opened fails the test and reads empty.
inline std::string read_file(const std::string& path)
{
    std::string content;
    if (!read_file(path, content)) {
        ADD_FAILURE() << "cannot read " << path << ": " << strerror(errno);
    }
    return content;
}

// Puts `content` at `path` as a new file with exactly `mode` (not reduced by
// the umask); whatever was there before is unlinked first. False, and a
// failed test, when it cannot.
inline bool write_file(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << path << ": " << strerror(errno);
        return false;
    }
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
              fchmod(fd, mode) == 0;
    close(fd);
    if (!ok) {
        ADD_FAILURE() << "cannot write " << path;
    }
    return ok;
}

// Whether anything is at `path`; a link counts itself, wherever it points.
// Writes `content` xz-compressed to `path`: the system's xz reads it from a
// pipe and writes the file directly (no shell, no temporary file).
inline bool write_xz_file(const std::string& path, const std::string& content)
{
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int pipe_fds[2];
    if (out < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) {
        if (out >= 0) {
            close(out);
        }
        return false;
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[0], 0);
        dup2(out, 1);
        execl("/usr/bin/xz", "xz", "-c", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[0]);
    close(out);
    bool written = child > 0 && write(pipe_fds[1], content.data(), content.size()) ==
                                    static_cast<ssize_t>(content.size());
    close(pipe_fds[1]);
    int status = -1;
    if (child > 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Entries of the directory (without "." and "..").
inline std::set<std::string> dir_entries(const std::string& path)
{
    std::set<std::string> names;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) {
        return names;
    }
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.insert(n);
        }
    }
    closedir(d);
    return names;
}

}  // namespace test_support
