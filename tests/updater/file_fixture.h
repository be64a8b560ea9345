// Small helpers of the updater's unit tests: whole-file reads and writes, a
// scratch directory that is removed at the end, and a capture of the syslog
// lines the code under test writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace test_files {

// Reads the whole file; false when it cannot be opened.
inline bool read_file(const std::string& path, std::string& content)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    content.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        content.append(buf, n);
    }
    fclose(f);
    return true;
}

inline std::string read_file(const std::string& path)
{
    std::string content;
    if (!read_file(path, content)) {
        ADD_FAILURE() << "cannot read " << path;
    }
    return content;
}

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);  // not reduced by the umask
    close(fd);
}

inline bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A fresh directory under the test program's private /tmp, removed with
// everything in it when the test ends.
class ScratchDir {
public:
    ScratchDir()
    {
        char templ[] = "/tmp/updt-test.XXXXXX";
        if (mkdtemp(templ) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        } else {
            path_ = templ;
        }
    }
    ~ScratchDir()
    {
        if (!path_.empty()) {
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Creates the directories of a relative path, like mkdir -p.
    void make_dirs(const std::string& relative) const
    {
        std::string current = path_;
        size_t start = 0;
        while (start < relative.size()) {
            size_t end = relative.find('/', start);
            if (end == std::string::npos) {
                end = relative.size();
            }
            current.push_back('/');
            current.append(relative, start, end - start);
            mkdir(current.c_str(), 0755);
            start = end + 1;
        }
    }

private:
    static int remove_entry(const char* path, const struct stat*, int, struct FTW*)
    {
        remove(path);
        return 0;
    }
    std::string path_;
};

// Collects the syslog lines written while it lives: syslog also copies each
// line to standard error (LOG_PERROR), which goes to a file meanwhile.
class SyslogCapture {
public:
    SyslogCapture()
    {
        fflush(stderr);
        saved_stderr_ = dup(STDERR_FILENO);
        char templ[] = "/tmp/syslog-capture.XXXXXX";
        capture_fd_ = mkstemp(templ);
        if (capture_fd_ >= 0) {
            unlink(templ);
            dup2(capture_fd_, STDERR_FILENO);
        }
        openlog(nullptr, LOG_PERROR, LOG_USER);
    }
    ~SyslogCapture()
    {
        restore();
        if (capture_fd_ >= 0) {
            close(capture_fd_);
        }
    }
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    // Everything captured so far; ends the capture.
    std::string text()
    {
        restore();
        std::string content;
        if (capture_fd_ >= 0) {
            char buf[4096];
            ssize_t n;
            off_t offset = 0;
            while ((n = pread(capture_fd_, buf, sizeof buf, offset)) > 0) {
                content.append(buf, static_cast<size_t>(n));
                offset += n;
            }
        }
        return content;
    }

private:
    void restore()
    {
        if (saved_stderr_ >= 0) {
            openlog(nullptr, 0, LOG_USER);
            closelog();
            dup2(saved_stderr_, STDERR_FILENO);
            close(saved_stderr_);
            saved_stderr_ = -1;
        }
    }
    int saved_stderr_ = -1;
    int capture_fd_ = -1;
};

}  // namespace test_files
