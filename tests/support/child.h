// Running test code in a child process: plainly, as user "nobody", or in a
// private mount namespace; and the descriptors a process holds.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

namespace test_support {

// Runs `body` in a child process and returns its result (0 to 255), or -1
// when the child did not end normally. The child never returns into the test.
inline int run_in_child(const std::function<int()>& body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body() & 0xFF);
    }
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Exit code of a child that could not set up its surroundings.
constexpr int kSetupFailed = 200;

// As run_in_child, with the body as user and group "nobody", so that file
// permissions apply.
inline int run_as_nobody(const std::function<int()>& body)
{
    return run_in_child([&body] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            return kSetupFailed;
        }
        return body();
    });
}

// As run_in_child, in a private mount namespace: whatever the body mounts
// vanishes with the child and is never seen by this machine. Nothing is
// mounted unless the namespace was set up.
inline int run_in_private_mounts(const std::function<int()>& body)
{
    return run_in_child([&body] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return kSetupFailed;
        }
        return body();
    });
}

// The descriptor numbers this process holds (without the one used to list them).
inline std::set<int> open_fds()
{
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return fds;
    }
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            int fd = atoi(e->d_name);
            if (fd != own) {
                fds.insert(fd);
            }
        }
    }
    closedir(d);
    return fds;
}

}  // namespace test_support
