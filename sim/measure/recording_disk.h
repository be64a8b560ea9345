// The simulator's side of the recording disk (sim/measure/recording_disk/):
// starts the FUSE program over an image, hands out the file a loop device is
// attached to, and ends it again.
//
// The program runs in a mount namespace of its own, so its FUSE mount is
// seen by no other process and goes with it, whatever way it ends; the
// disk file is reached through its root, /proc/<pid>/root/<dir>/disk,
// which is where the loop device is attached from. It is told to stop
// (SIGTERM) when its starter dies.
//
//   auto disk = RecordingDisk::start(image, log, scratch_dir, &error);
//   loop_attach(disk->disk_path(), ...);  ... detach ...
//   disk->stop(&error);  // then read_write_log(log)
#pragma once
#include <memory>
#include <string>
#include <sys/types.h>

namespace applsim {

// The recording-disk program of the build tree.
std::string recording_disk_binary();
// Whether it was built (libfuse3 present) and this kernel offers FUSE.
bool recording_disk_available();

class RecordingDisk {
public:
    // Starts recording writes to `image` into `log` (replaced); `mount_dir`
    // is an empty host directory the program mounts on in its own namespace.
    static std::unique_ptr<RecordingDisk> start(const std::string& image, const std::string& log,
                                                const std::string& mount_dir, std::string* error);
    ~RecordingDisk();
    RecordingDisk(const RecordingDisk&) = delete;
    RecordingDisk& operator=(const RecordingDisk&) = delete;

    // The file to attach a loop device to.
    const std::string& disk_path() const { return disk_path_; }
    // Waits until no loop device is attached to the disk any more (their
    // last writes reach the log first), then ends the program. False when
    // a device stays attached or the program reports a log it could not write.
    bool stop(std::string* error);

private:
    RecordingDisk() = default;
    pid_t pid_ = -1;
    std::string disk_path_;
};

}  // namespace applsim
