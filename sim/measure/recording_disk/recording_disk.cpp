// recording-disk: a FUSE file system holding one file, "disk", whose reads
// and writes pass through to an image file, and which appends every write
// (offset, length, data) and every sync of the file to a log in the order it
// received them.
//
//   recording-disk IMAGE LOG MOUNTPOINT
//
// A loop device attached to MOUNTPOINT/disk turns it into a block device
// whose writes, as they leave the kernel for the disk, land in the log; the
// loop driver syncs its backing file for every flush request, so a Flush
// record marks the point up to which everything written has reached the
// disk. That is what a power cut leaves behind, and what the cut tool
// rebuilds. It prints "ready" on standard output once the file system is
// mounted. On SIGTERM or SIGINT it unmounts and exits as soon as nothing
// holds the disk file open any more: a loop device that is still being torn
// down writes its last blocks first, and those belong in the log.
//
// It runs single-threaded on purpose: requests are handled, and so logged,
// one at a time in the order the kernel sent them.
#define FUSE_USE_VERSION 31
#include "sim/measure/recording_disk/write_log_format.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr const char* kDiskPath = "/disk";

struct Disk {
    int image = -1;
    int log = -1;
    off_t size = 0;
    bool log_failed = false;
    int open_files = 0;
    fuse_session* session = nullptr;
};
Disk g_disk;
volatile sig_atomic_t g_stop_requested = 0;

void end_loop_if_released()
{
    if (g_stop_requested && g_disk.open_files == 0) {
        fuse_session_exit(g_disk.session);
    }
}

// Without SA_RESTART, so that the loop's wait for the next request returns
// and the loop sees the request to stop.
void on_stop_signal(int)
{
    g_stop_requested = 1;
    end_loop_if_released();
}

void install_stop_handlers()
{
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

uint64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// A record that cannot be logged makes the disk fail the request: a log
// with a hole would rebuild states the disk never had.
bool append_record(applsim::DiskRecordKind kind, uint64_t offset, const char* data, size_t length)
{
    applsim::DiskRecordHead head{uint32_t(kind), uint32_t(length), offset, now_ns()};
    iovec parts[2] = {{&head, sizeof head}, {const_cast<char*>(data), length}};
    size_t want = sizeof head + length;
    ssize_t n = writev(g_disk.log, parts, data ? 2 : 1);
    if (n != ssize_t(want)) {
        g_disk.log_failed = true;
        return false;
    }
    return true;
}

int disk_getattr(const char* path, struct stat* st, fuse_file_info*)
{
    *st = {};
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, kDiskPath) == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = g_disk.size;
        return 0;
    }
    return -ENOENT;
}

int disk_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, kDiskPath + 1, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int disk_open(const char* path, fuse_file_info* fi)
{
    if (strcmp(path, kDiskPath) != 0) {
        return -ENOENT;
    }
    if (fi->flags & O_TRUNC) {
        return -EPERM;  // a disk has the size it has
    }
    ++g_disk.open_files;
    return 0;
}

int disk_release(const char*, fuse_file_info*)
{
    --g_disk.open_files;
    end_loop_if_released();
    return 0;
}

int disk_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info*)
{
    ssize_t n = pread(g_disk.image, buf, size, offset);
    return n < 0 ? -errno : int(n);
}

int disk_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info*)
{
    if (offset < 0 || offset >= g_disk.size || size > size_t(g_disk.size - offset)) {
        return -ENOSPC;
    }
    if (!append_record(applsim::DiskRecordKind::Write, uint64_t(offset), buf, size)) {
        return -EIO;
    }
    ssize_t n = pwrite(g_disk.image, buf, size, offset);
    return n < 0 ? -errno : int(n);
}

// Only a sync of the file is a flush of the disk. FUSE's own "flush" is a
// close of a descriptor and says nothing about what reached the disk.
int disk_fsync(const char*, int, fuse_file_info*)
{
    return append_record(applsim::DiskRecordKind::Flush, 0, nullptr, 0) ? 0 : -EIO;
}

int disk_truncate(const char*, off_t size, fuse_file_info*)
{
    return size == g_disk.size ? 0 : -EPERM;
}

bool open_files(const char* image, const char* log)
{
    g_disk.image = open(image, O_RDWR | O_CLOEXEC);
    if (g_disk.image < 0) {
        fprintf(stderr, "recording-disk: %s: %s\n", image, strerror(errno));
        return false;
    }
    struct stat st{};
    fstat(g_disk.image, &st);
    g_disk.size = st.st_size;
    g_disk.log = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (g_disk.log < 0) {
        fprintf(stderr, "recording-disk: %s: %s\n", log, strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: recording-disk IMAGE LOG MOUNTPOINT\n");
        return 2;
    }
    if (!open_files(argv[1], argv[2])) {
        return 1;
    }
    fuse_operations ops{};
    ops.getattr = disk_getattr;
    ops.readdir = disk_readdir;
    ops.open = disk_open;
    ops.release = disk_release;
    ops.read = disk_read;
    ops.write = disk_write;
    ops.fsync = disk_fsync;
    ops.truncate = disk_truncate;

    // "-s" would be ignored by fuse_new; single-threading comes from
    // fuse_loop below. The file system is the caller's: only root (who
    // attaches loop devices) uses it.
    char arg0[] = "recording-disk";
    char* fuse_argv[] = {arg0, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
    fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fs) {
        return 1;
    }
    if (fuse_mount(fs, argv[3]) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    g_disk.session = fuse_get_session(fs);
    install_stop_handlers();
    printf("ready\n");
    fflush(stdout);
    // Ended by the stop request, the loop's own result says nothing more.
    fuse_loop(fs);
    fuse_unmount(fs);
    fuse_destroy(fs);
    if (g_disk.log_failed) {
        fprintf(stderr, "recording-disk: the log could not be written\n");
        return 1;
    }
    return 0;
}
