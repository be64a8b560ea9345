// The recording disk: what a loop device writes to it reaches its image and
// its log, in order, with the flushes where the device was synced; and the
// image before plus the logged writes is the image after.
#include "sim/appliance/loop_device.h"
#include "sim/host/command.h"
#include "sim/measure/recording_disk.h"
#include "tests/powercut/recording_disk_required.h"
#include "sim/measure/write_log.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace applsim;

namespace {

struct Recorded {
    std::string image;
    std::string before;  // a copy of the image as it was
    std::string log;
    std::string mount_dir;
};

Recorded prepare(const test_support::ScratchDir& dir)
{
    Recorded r{dir.path() + "/disk.img", dir.path() + "/before.img", dir.path() + "/disk.log", dir.path() + "/fuse"};
    EXPECT_TRUE(run_command({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", r.image, "4096"}).ok());
    EXPECT_TRUE(run_command({"cp", r.image, r.before}).ok());
    mkdir(r.mount_dir.c_str(), 0755);
    return r;
}

// Runs `use` with a loop device over the recording disk, then detaches it
// and stops the disk; the log as it was read back.
std::vector<DiskEvent> record(const Recorded& r, const std::function<void(AttachedLoop&)>& use)
{
    std::string error;
    std::unique_ptr<RecordingDisk> disk = RecordingDisk::start(r.image, r.log, r.mount_dir, &error);
    if (disk == nullptr) {
        ADD_FAILURE() << error;
        return {};
    }
    {
        AttachedLoop loop;
        if (!loop_attach(disk->disk_path(), false, &loop, &error)) {
            ADD_FAILURE() << error;
            return {};
        }
        use(loop);
    }
    EXPECT_TRUE(disk->stop(&error)) << error;
    std::optional<std::vector<DiskEvent>> events = read_write_log(r.log, &error);
    EXPECT_TRUE(events) << error;
    return events.value_or(std::vector<DiskEvent>{});
}

std::string describe(const std::vector<DiskEvent>& events)
{
    std::string text;
    for (const DiskEvent& e : events) {
        if (e.kind == DiskRecordKind::Flush) {
            text += "F ";
            continue;
        }
        text += 'W';
        text += std::to_string(e.offset) + ":" + std::to_string(e.data.size()) + ":" + e.data.substr(0, 1) + " ";
    }
    return text;
}

class RecordingDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_RECORDING_DISK();
    }
    test_support::ScratchDir dir_;
};

// Direct writes to the device reach the disk one by one, each sync as a flush.
TEST_F(RecordingDiskTest, LogsWritesAndSyncsInOrder)
{
    Recorded r = prepare(dir_);
    std::vector<DiskEvent> events = record(r, [](AttachedLoop& loop) {
        int fd = loop.fd.get();
        ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT), 0);
        void* buffer = nullptr;
        ASSERT_EQ(posix_memalign(&buffer, 4096, 4096), 0);
        std::unique_ptr<void, decltype(&free)> owned(buffer, &free);
        auto write_block = [&](char fill, off_t offset) {
            memset(buffer, fill, 4096);
            ASSERT_EQ(pwrite(fd, buffer, 4096, offset), 4096);
        };
        write_block('a', 8192);
        write_block('b', 65536);
        ASSERT_EQ(fdatasync(fd), 0);
        write_block('c', 8192);
        ASSERT_EQ(fdatasync(fd), 0);
    });
    // The first flush is the device's own when it is attached.
    EXPECT_EQ(describe(events), "F W8192:4096:a W65536:4096:b F W8192:4096:c F ");
    std::string image = test_support::read_file(r.image);
    EXPECT_EQ(image.substr(8192, 4096), std::string(4096, 'c'));
    EXPECT_EQ(image.substr(65536, 4096), std::string(4096, 'b'));
}

// A mounted ext2 file system, a file written and synced, unmounted: the
// image before plus every logged write is the image after, the file's data
// reached the disk before a flush, and the file system is whole.
TEST_F(RecordingDiskTest, Ext2WritesRebuildTheImage)
{
    Recorded r = prepare(dir_);
    const std::string content(3000, 'Q');
    std::string mount_point = dir_.path() + "/mnt";
    mkdir(mount_point.c_str(), 0755);
    std::vector<DiskEvent> events = record(r, [&](AttachedLoop& loop) {
        std::string device = "/dev/loop" + std::to_string(loop.number);
        int rc = test_support::run_in_private_mounts([&] {
            if (mount(device.c_str(), mount_point.c_str(), "ext2", 0, nullptr) != 0) {
                return 1;
            }
            bool ok = test_support::write_file(mount_point + "/file", content);
            int fd = open((mount_point + "/file").c_str(), O_RDONLY);
            ok = ok && fd >= 0 && fsync(fd) == 0;
            close(fd);
            return umount(mount_point.c_str()) == 0 && ok ? 0 : 2;
        });
        ASSERT_EQ(rc, 0);
    });
    ASSERT_FALSE(events.empty());
    DiskPieces all{events.size(), {}};
    std::string error;
    std::string rebuilt = dir_.path() + "/rebuilt.img";
    ASSERT_TRUE(rebuild_image(r.before, events, all, rebuilt, &error)) << error;
    EXPECT_TRUE(test_support::read_file(rebuilt) == test_support::read_file(r.image));
    EXPECT_TRUE(run_command({"e2fsck", "-fn", rebuilt}).ok());

    size_t data_write = events.size();
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].data.find(content.substr(0, 1024)) != std::string::npos) {
            data_write = i;
            break;
        }
    }
    ASSERT_LT(data_write, events.size()) << "the file's data never reached the disk";
    bool flushed_after = false;
    for (size_t i = data_write + 1; i < events.size(); ++i) {
        flushed_after = flushed_after || events[i].kind == DiskRecordKind::Flush;
    }
    EXPECT_TRUE(flushed_after) << describe(events);
}

}  // namespace
