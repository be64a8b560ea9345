// A stretch of a test run in another working directory. The way back is kept
// as a descriptor, not as a path: the test programs that cover /tmp with a
// private tmpfs hide a build tree under /tmp, and its path then leads nowhere.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/raii.h"

namespace test_support {

class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& dir) : back_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (!back_) {
            ADD_FAILURE() << "open the working directory: " << strerror(errno);
        } else if (chdir(dir.c_str()) != 0) {
            ADD_FAILURE() << "chdir " << dir << ": " << strerror(errno);
        } else {
            entered_ = true;
        }
    }
    ~WorkingDirectory()
    {
        if (entered_ && fchdir(back_.get()) != 0) {
            ADD_FAILURE() << "back to the former working directory: " << strerror(errno);
        }
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

    bool entered() const { return entered_; }

private:
    unique_fd back_;
    bool entered_ = false;
};

}  // namespace test_support
