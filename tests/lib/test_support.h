// Small helpers for the library's unit tests: a scratch directory removed at
// the end, whole-file reads and writes, and the descriptors a process holds.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

namespace test_support {

struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        char tmpl[] = "/var/tmp/vexatest.XXXXXX";
        const char* made = mkdtemp(tmpl);
        path = made != nullptr ? made : "";
    }
    ~ScratchDir()
    {
        if (!path.empty()) {
            // Tests may leave read-only or set-id files behind; rm handles both.
            std::string cmd = "rm -rf '" + path + "'";
            (void)std::system(cmd.c_str());
        }
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    // Leaves the directory in place (when something may still be mounted in it).
    void keep() { path.clear(); }
};

inline std::string read_file(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    fclose(f);
    return out;
}

inline bool write_file(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return ok && chmod(path.c_str(), mode) == 0;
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

}  // namespace test_support
