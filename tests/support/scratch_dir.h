// A fresh scratch directory under /var/tmp for one test, removed with
// everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace test_support {

class ScratchDir {
public:
    ScratchDir()
    {
        char templ[] = "/var/tmp/vexatest.XXXXXX";
        if (mkdtemp(templ) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        } else {
            path_ = templ;
        }
    }
    // The removal stays on the scratch directory's own file system: should
    // something still be mounted in it, that mount and the directories above
    // it are left rather than emptied through.
    ~ScratchDir()
    {
        if (!path_.empty()) {
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Empty when the directory could not be made.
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

    // Leaves the directory in place when the test ends.
    void keep() { path_.clear(); }

private:
    static int remove_entry(const char* path, const struct stat*, int, struct FTW*)
    {
        remove(path);
        return 0;
    }
    std::string path_;
};

}  // namespace test_support
