// Owners for the resources the library and the updater hold: descriptors,
// streams, directories, and a scope guard for undo steps.
#pragma once
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <unistd.h>
#include <utility>

// A move-only owner of a file descriptor. close() is never retried on EINTR:
// on Linux the descriptor is gone either way.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        int old = std::exchange(fd_, fd);
        if (old >= 0) {
            ::close(old);
        }
    }

private:
    int fd_ = -1;
};

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

struct free_deleter {
    void operator()(void* p) const { free(p); }
};
template <typename T>
using unique_malloc = std::unique_ptr<T, free_deleter>;

// Runs an undo step when the scope ends, unless dismissed.
template <typename F>
class scope_guard {
public:
    explicit scope_guard(F f) : f_(std::move(f)) {}
    ~scope_guard()
    {
        if (active_) {
            f_();
        }
    }
    scope_guard(const scope_guard&) = delete;
    scope_guard& operator=(const scope_guard&) = delete;
    void dismiss() { active_ = false; }

private:
    F f_;
    bool active_ = true;
};
