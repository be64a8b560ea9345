// Collects the syslog lines the code under test writes.
#pragma once

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace test_support {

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

}  // namespace test_support
