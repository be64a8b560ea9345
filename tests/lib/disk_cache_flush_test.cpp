// The pieces of a disk cache flush that decide: which kernels need the SCSI
// command beside the device node's fsync, the command itself, and what an
// answer to it means.
#include "lib/disk_cache_flush.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

TEST(DiskCacheFlush, DeviceFsyncFlushesFrom2633)
{
    struct Case {
        const char* release;
        bool flushes;
    } cases[] = {
        {"2.6.32", false},
        {"2.6.32-5-amd64", false},
        {"2.6.32.61", false},
        {"2.6.9", false},
        {"2.6.33", true},
        {"2.6.39-bigmem", true},
        {"3.2", true},
        {"3.2.40", true},
        {"3.10.35", true},
        {"6.1.0-18-amd64", true},
        // Unreadable: the command is sent too.
        {"", false},
        {"linux", false},
        {"2", false},
        {"2.x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kernel_device_fsync_flushes(c.release), c.flushes) << c.release;
    }
}

TEST(DiskCacheFlush, CommandIsSynchronizeCacheOfTheWholeDevice)
{
    unsigned char cdb[10];
    memset(cdb, 0xff, sizeof cdb);
    synchronize_cache_command(cdb);
    const unsigned char expected[10] = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(cdb, expected, sizeof cdb), 0);
}

namespace {

using Sense = std::vector<unsigned char>;

ScsiFlushOutcome ioctl_failed(int error)
{
    sg_io_hdr_t untouched {};
    return scsi_flush_outcome(-1, error, untouched);
}

// The answer of a command the ioctl carried: its info, SCSI status, host and
// driver status, and the sense data the disk gave.
ScsiFlushOutcome answered(unsigned info, unsigned char status, unsigned short host, unsigned short driver,
                          Sense sense = {})
{
    sg_io_hdr_t hdr {};
    hdr.info = info;
    hdr.status = status;
    hdr.masked_status = static_cast<unsigned char>(status >> 1);
    hdr.host_status = host;
    hdr.driver_status = driver;
    hdr.sbp = sense.data();
    hdr.sb_len_wr = static_cast<unsigned char>(sense.size());
    return scsi_flush_outcome(0, 0, hdr);
}

}  // namespace

TEST(DiskCacheFlush, AnswerOutcomes)
{
    const Sense illegal_fixed = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0};
    const Sense illegal_descriptor = {0x72, 0x05, 0x20, 0, 0, 0, 0, 0};
    const Sense medium_error = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x0c, 0};
    const unsigned char check = 0x02;
    struct Case {
        const char* name;
        ScsiFlushOutcome got;
        ScsiFlushOutcome outcome;
    } cases[] = {
        {"done", answered(SG_INFO_OK, 0, 0, 0), ScsiFlushOutcome::Flushed},
        // Devices that take no SCSI command: nothing could carry a flush.
        {"loop: ENOTTY", ioctl_failed(ENOTTY), ScsiFlushOutcome::NotSent},
        {"EINVAL", ioctl_failed(EINVAL), ScsiFlushOutcome::NotSent},
        {"ENOIOCTLCMD let through", ioctl_failed(515), ScsiFlushOutcome::NotSent},
        {"EOPNOTSUPP", ioctl_failed(EOPNOTSUPP), ScsiFlushOutcome::NotSent},
        // A disk without a cache refusing the command as unknown.
        {"illegal request, fixed sense", answered(SG_INFO_CHECK, check, 0, 0, illegal_fixed),
         ScsiFlushOutcome::NotSent},
        {"illegal request, descriptor sense", answered(SG_INFO_CHECK, check, 0, 0, illegal_descriptor),
         ScsiFlushOutcome::NotSent},
        // The disk or the way to it failed: the cache may not be on the medium.
        {"EIO", ioctl_failed(EIO), ScsiFlushOutcome::Failed},
        {"EPERM", ioctl_failed(EPERM), ScsiFlushOutcome::Failed},
        {"medium error", answered(SG_INFO_CHECK, check, 0, 0, medium_error), ScsiFlushOutcome::Failed},
        {"check condition without sense", answered(SG_INFO_CHECK, check, 0, 0), ScsiFlushOutcome::Failed},
        {"host error", answered(SG_INFO_CHECK, 0, 0x03, 0), ScsiFlushOutcome::Failed},
        {"driver error", answered(SG_INFO_CHECK, 0, 0, 0x08), ScsiFlushOutcome::Failed},
        {"illegal request but host error", answered(SG_INFO_CHECK, check, 0x03, 0, illegal_fixed),
         ScsiFlushOutcome::Failed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.outcome) << c.name;
    }
}
