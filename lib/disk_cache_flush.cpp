#include "lib/disk_cache_flush.h"

#include "lib/raii.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

constexpr unsigned char kSynchronizeCache10 = 0x35;
constexpr unsigned char kStatusCheckCondition = 0x02;
constexpr unsigned char kSenseIllegalRequest = 0x05;
// The kernel's "no such ioctl" of a block driver; it should never reach a
// program, but some of the 2.6.32 drivers let it through.
constexpr int kNoIoctlCommand = 515;
// A large cache on a slow disk takes seconds to write; a minute is what the
// kernel's own flush waits for a SCSI disk.
constexpr unsigned kFlushTimeoutMs = 60000;

// The sense key of fixed (0x70, 0x71) or descriptor (0x72, 0x73) sense data.
int sense_key(const unsigned char* sense, unsigned length)
{
    if (length < 3) {
        return -1;
    }
    switch (sense[0] & 0x7f) {
    case 0x70:
    case 0x71:
        return sense[2] & 0x0f;
    case 0x72:
    case 0x73:
        return sense[1] & 0x0f;
    default:
        return -1;
    }
}

// Errors of the ioctl itself that say the device or its driver takes no
// SCSI command: nothing could carry a flush to it.
bool no_scsi_path(int error)
{
    return error == ENOTTY || error == EINVAL || error == kNoIoctlCommand || error == ENOSYS ||
           error == EOPNOTSUPP || error == ENXIO;
}

ScsiFlushOutcome send_synchronize_cache(int fd)
{
    unsigned char cdb[10];
    unsigned char sense[32] = {};
    synchronize_cache_command(cdb);
    sg_io_hdr_t io {};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_NONE;
    io.cmd_len = sizeof cdb;
    io.cmdp = cdb;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.timeout = kFlushTimeoutMs;
    int result;
    do {
        result = ioctl(fd, SG_IO, &io);
    } while (result != 0 && errno == EINTR);
    return scsi_flush_outcome(result, result == 0 ? 0 : errno, io);
}

bool running_kernel_device_fsync_flushes()
{
    struct utsname name {};
    return uname(&name) == 0 && kernel_device_fsync_flushes(name.release);
}

}  // namespace

bool kernel_device_fsync_flushes(const char* release)
{
    // "2.6.32-5-amd64", "3.10.35", "3.2": numbers separated by dots; a
    // missing third number is 0.
    long parts[3] = {};
    const char* at = release;
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        errno = 0;
        parts[i] = strtol(at, &end, 10);
        if (end == at || errno != 0 || parts[i] < 0) {
            if (i < 2) {
                return false;
            }
            parts[i] = 0;
            break;
        }
        at = end;
        if (i < 2 && *at++ != '.') {
            if (i == 0) {
                return false;
            }
            break;
        }
    }
    if (parts[0] != 2) {
        return parts[0] > 2;
    }
    return parts[1] > 6 || (parts[1] == 6 && parts[2] >= 33);
}

void synchronize_cache_command(unsigned char (&cdb)[10])
{
    memset(cdb, 0, sizeof cdb);
    cdb[0] = kSynchronizeCache10;
}

ScsiFlushOutcome scsi_flush_outcome(int ioctl_result, int ioctl_errno, const sg_io_hdr_t& answer)
{
    if (ioctl_result != 0) {
        return no_scsi_path(ioctl_errno) ? ScsiFlushOutcome::NotSent : ScsiFlushOutcome::Failed;
    }
    if ((answer.info & SG_INFO_OK_MASK) == SG_INFO_OK && answer.status == 0 && answer.host_status == 0 &&
        answer.driver_status == 0) {
        return ScsiFlushOutcome::Flushed;
    }
    // A disk without a write cache (or one that writes through) may refuse
    // the command as unknown: it has nothing to flush.
    if (answer.status == kStatusCheckCondition && answer.host_status == 0 &&
        sense_key(answer.sbp, answer.sb_len_wr) == kSenseIllegalRequest) {
        return ScsiFlushOutcome::NotSent;
    }
    return ScsiFlushOutcome::Failed;
}

int disk_cache_flush(const char* device)
{
    unique_fd fd(open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd || fsync(fd.get()) != 0) {
        return -1;
    }
    if (running_kernel_device_fsync_flushes()) {
        return 0;
    }
    // Only the 2.6.32 series gets here (or a kernel whose release cannot be
    // read). Root holds CAP_SYS_RAWIO, which the kernel asks for before it
    // passes SG_IO on a partition's node to the whole disk.
    if (send_synchronize_cache(fd.get()) == ScsiFlushOutcome::Failed) {
        errno = EIO;
        return -1;
    }
    return 0;
}
