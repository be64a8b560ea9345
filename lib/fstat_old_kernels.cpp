// fstat on the kernels before 2.6.39, linked into the static programs.
//
// The C library builds fstat (and everything that uses it inside the
// library: opendir, stdio's buffer sizing, the time zone and locale loaders)
// on fstatat(fd, "", AT_EMPTY_PATH). Kernels before 2.6.39 do not know that
// flag and refuse the call with EINVAL, so on the older appliances every
// fstat would fail. The link replaces the library's fstatat entry point with
// the wrapper below (-Wl,--wrap, see the product programs' link options): it
// makes the library's call first and, only when the kernel refused an empty
// path this way, asks the kernel's own fstat call for the same descriptor,
// which every kernel has. On a kernel that knows the flag the first call
// answers and nothing else runs.
#if defined(__i386__)
#define _TIME_BITS 64  // see the i386 part below
#endif
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool refused_empty_path(int result, const char* path, int flags)
{
    return result != 0 && errno == EINVAL && (flags & AT_EMPTY_PATH) != 0 && path != nullptr &&
           path[0] == '\0';
}

}  // namespace

#if defined(__x86_64__)

// The kernel's struct stat is the library's on x86_64: no conversion.
extern "C" int __real___fstatat64(int fd, const char* path, struct stat* buf, int flags);
extern "C" int __real___fstatat(int fd, const char* path, struct stat* buf, int flags);

namespace {

int fstat_by_descriptor(int fd, struct stat* buf)
{
    // AT_FDCWD with an empty path names the working directory.
    if (fd == AT_FDCWD) {
        return __real___fstatat64(AT_FDCWD, ".", buf, 0);
    }
    return static_cast<int>(syscall(SYS_fstat, fd, buf));
}

}  // namespace

extern "C" int __wrap___fstatat64(int fd, const char* path, struct stat* buf, int flags)
{
    int result = __real___fstatat64(fd, path, buf, flags);
    return refused_empty_path(result, path, flags) ? fstat_by_descriptor(fd, buf) : result;
}

// The same function under its other name, which a few library parts call.
extern "C" int __wrap___fstatat(int fd, const char* path, struct stat* buf, int flags)
{
    int result = __real___fstatat(fd, path, buf, flags);
    return refused_empty_path(result, path, flags) ? fstat_by_descriptor(fd, buf) : result;
}

#elif defined(__i386__)

// The library's own form with 64-bit times, which this file is built to see
// as struct stat (_TIME_BITS=64); its other stat entry points convert from it.
static_assert(sizeof(time_t) == 8, "this file is built with 64-bit times");
extern "C" int __real___fstatat64_time64(int fd, const char* path, struct stat* buf, int flags);

namespace {

// The kernel's fstat64 record on i386 (32-bit times, the inode twice).
struct KernelStat64 {
    unsigned long long st_dev;
    unsigned char pad0[4];
    unsigned long short_ino;
    unsigned int st_mode;
    unsigned int st_nlink;
    unsigned long st_uid;
    unsigned long st_gid;
    unsigned long long st_rdev;
    unsigned char pad3[4];
    long long st_size;
    unsigned long st_blksize;
    unsigned long long st_blocks;
    unsigned long st_atime_sec;
    unsigned long st_atime_nsec;
    unsigned long st_mtime_sec;
    unsigned long st_mtime_nsec;
    unsigned long st_ctime_sec;
    unsigned long st_ctime_nsec;
    unsigned long long st_ino;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(KernelStat64) == 96, "the kernel's i386 stat64 record");

int fstat_by_descriptor(int fd, struct stat* buf)
{
    if (fd == AT_FDCWD) {
        return __real___fstatat64_time64(AT_FDCWD, ".", buf, 0);
    }
    KernelStat64 k {};
    if (syscall(SYS_fstat64, fd, &k) != 0) {
        return -1;
    }
    std::memset(buf, 0, sizeof *buf);
    buf->st_dev = k.st_dev;
    buf->st_ino = k.st_ino;
    buf->st_mode = k.st_mode;
    buf->st_nlink = k.st_nlink;
    buf->st_uid = k.st_uid;
    buf->st_gid = k.st_gid;
    buf->st_rdev = k.st_rdev;
    buf->st_size = k.st_size;
    buf->st_blksize = static_cast<blksize_t>(k.st_blksize);
    buf->st_blocks = static_cast<blkcnt_t>(k.st_blocks);
    buf->st_atim = {static_cast<time_t>(k.st_atime_sec), static_cast<long>(k.st_atime_nsec)};
    buf->st_mtim = {static_cast<time_t>(k.st_mtime_sec), static_cast<long>(k.st_mtime_nsec)};
    buf->st_ctim = {static_cast<time_t>(k.st_ctime_sec), static_cast<long>(k.st_ctime_nsec)};
    return 0;
}

}  // namespace

extern "C" int __wrap___fstatat64_time64(int fd, const char* path, struct stat* buf, int flags)
{
    int result = __real___fstatat64_time64(fd, path, buf, flags);
    return refused_empty_path(result, path, flags) ? fstat_by_descriptor(fd, buf) : result;
}

#else
#error "the fstat fallback knows x86_64 and i386"
#endif
