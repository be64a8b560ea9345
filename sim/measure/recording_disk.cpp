/*
 * Starts the recording-disk program as a forked child that enters a mount namespace of its own and
 * execs the build tree's binary, then waits on a pipe for its "ready" line before handing back a
 * RecordingDisk. The disk file is reached through the child's /proc root, because its FUSE mount
 * exists only inside that namespace. stop asks the child to end with SIGTERM, waits a bounded time
 * and falls back to SIGKILL; the destructor kills and reaps any child still running, so a failed
 * start leaves no process behind.
 */
#include "sim/measure/recording_disk.h"

#include "sim/host/build_tree.h"
#include "sim/host/host_files.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace applsim {

namespace {

// A loop device is torn down within moments of its last close; this only
// bounds the wait when one stays attached by mistake.
constexpr int kStopTimeoutMs = 30000;

[[noreturn]] void exec_disk(const std::string& image, const std::string& log, const std::string& mount_dir,
                            int ready_fd)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Making / recursively private after unshare keeps the FUSE mount from propagating into the
    // host's namespace; exit status 126 marks this setup failing, 127 a failed exec.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        _exit(126);
    }
    // The duplicate lacks O_CLOEXEC, so it survives execl and the program's "ready" on standard
    // output goes into the pipe.
    dup2(ready_fd, STDOUT_FILENO);
    std::string program = recording_disk_binary();
    execl(program.c_str(), program.c_str(), image.c_str(), log.c_str(), mount_dir.c_str(), nullptr);
    _exit(127);
}

// The program's first line is "ready" once its file system is mounted; end
// of file first means it failed.
bool wait_ready(int fd)
{
    std::string line;
    char c = 0;
    // The 16-byte cap bounds the read when the program writes something unexpected; any longer
    // line cannot equal "ready" anyway.
    while (line.size() < 16) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || c == '\n') {
            break;
        }
        line += c;
    }
    return line == "ready";
}

// Waits for `pid` to end within `timeout_ms`; its exit status in `status`.
bool wait_for_end(pid_t pid, int timeout_ms, int* status)
{
    // Polling a pidfd is what bounds the wait; if pidfd_open fails, the waitpid below blocks with
    // no bound.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int ready = poll(&p, 1, timeout_ms);
        close(pidfd);
        if (ready == 0) {
            return false;
        }
    }
    return waitpid(pid, status, 0) == pid;
}

}  // namespace

std::string recording_disk_binary()
{
    return build_tree_path("sim/measure/recording_disk/recording-disk");
}

bool recording_disk_available()
{
    return access(recording_disk_binary().c_str(), X_OK) == 0 && access("/dev/fuse", R_OK | W_OK) == 0;
}

std::unique_ptr<RecordingDisk> RecordingDisk::start(const std::string& image, const std::string& log,
                                                    const std::string& mount_dir, std::string* error)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *error = errno_text("pipe");
        return nullptr;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *error = errno_text("fork");
        close(ready[0]);
        close(ready[1]);
        return nullptr;
    }
    if (pid == 0) {
        close(ready[0]);
        exec_disk(image, log, mount_dir, ready[1]);
    }
    // Without closing the parent's copy of the write end, wait_ready would never see end of file
    // when the child dies before writing.
    close(ready[1]);
    std::unique_ptr<RecordingDisk> disk(new RecordingDisk);
    disk->pid_ = pid;
    // mount_dir must be absolute: pid 4321 and "/tmp/x" give "/proc/4321/root/tmp/x/disk".
    disk->disk_path_ = "/proc/" + std::to_string(pid) + "/root" + mount_dir + "/disk";
    bool ok = wait_ready(ready[0]);
    close(ready[0]);
    if (!ok) {
        *error = "the recording disk did not start over " + image;
        return nullptr;  // the destructor ends and reaps it
    }
    return disk;
}

bool RecordingDisk::stop(std::string* error)
{
    if (pid_ < 0) {
        return true;
    }
    // The program unmounts and exits on SIGTERM only once nothing holds its disk file open, so a
    // loop device still attached shows up here as the timeout.
    kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_for_end(pid_, kStopTimeoutMs, &status)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        *error = "the recording disk was still held open";
        return false;
    }
    pid_ = -1;
    // A nonzero exit is how the program reports that its log could not be written.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the recording disk failed (its log is incomplete)";
        return false;
    }
    return true;
}

RecordingDisk::~RecordingDisk()
{
    if (pid_ >= 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace applsim
