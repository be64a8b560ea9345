// The command and mount helpers, run for real inside the test program's
// private mount namespace, on scratch directories of its private /tmp.
#include "updater/mount_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <sys/mount.h>
#include <sys/stat.h>

#include "lib/fs_info.h"

namespace {

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mount_helpers.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        for (const std::string& m : mounted_) {
            umount2(m.c_str(), MNT_DETACH);
        }
        std::string rm = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(rm.c_str()), 0);
    }
    // Mounts a tmpfs whose mount-table device name is `source`.
    void mount_tmpfs(const char* source, const std::string& at)
    {
        ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
        ASSERT_EQ(mount(source, at.c_str(), "tmpfs", 0, nullptr), 0);
        mounted_.push_back(at);
    }
    static int mount_entries(const std::string& at)
    {
        FS_INFO* info = nullptr;
        int n = fs_info_get(at.c_str(), &info);
        fs_info_free(info);
        return n;
    }
    static bool is_dir(const std::string& path)
    {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::string dir_;
    std::vector<std::string> mounted_;
};

}  // namespace

TEST(UPDTExecute, SucceedsOnlyOnExitCodeZero)
{
    struct Case {
        const char* command;
        int result;
    } cases[] = {
        {"true", 0},
        {"exit 3", -1},
        {"exit 255", -1},
        {"/nonexistent/program", -1},
        // The shell itself ends by a signal: no exit code, so no success.
        {"kill -KILL $$", -1},
        {"kill -TERM $$", -1},
        {nullptr, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UPDTExecute(c.command), c.result) << (c.command ? c.command : "(null)");
    }
}

TEST_F(ScratchDir, UmountReturnsTheExitCodeOfUmount)
{
    std::string point = dir_ + "/m";
    mount_tmpfs("vexatest", point);
    EXPECT_EQ(UPDTUmount(point.c_str()), 0);
    EXPECT_EQ(mount_entries(point), 0);
    EXPECT_NE(UPDTUmount(point.c_str()), 0) << "not mounted any more";
}

TEST_F(ScratchDir, MountVolumeLeavesTheSameDeviceAloneAndMountsOverAnother)
{
    std::string point = dir_ + "/m";
    mount_tmpfs("vexatestdev", point);
    // Already mounted from this very device: nothing is run (a mount of the
    // source "vexatestdev" would fail), the answer is 0.
    EXPECT_EQ(UPDTMountVolume("vexatestdev", point.c_str(), false), 0);
    EXPECT_EQ(mount_entries(point), 1);
    // A device name that differs, even only in case, is another device: the
    // mount is tried, and it fails with mount's own exit code.
    int code = UPDTMountVolume("VexaTestDev", point.c_str(), false);
    EXPECT_GT(code, 0);
    EXPECT_LE(code, 255);
}

TEST_F(ScratchDir, MountVolumeCreatesTheMountPointAndKeepsItOnFailure)
{
    std::string point = dir_ + "/a/b/c";
    int code = UPDTMountVolume(dir_.c_str() /* no block device */, point.c_str(), false);
    EXPECT_GT(code, 0);
    EXPECT_TRUE(is_dir(point));
    EXPECT_EQ(mount_entries(point), 0);
}

TEST_F(ScratchDir, CommandLinesThatWouldBeCutAreNotRun)
{
    // mkdir -p would happily create a cut path; the helper refuses instead.
    std::string point = dir_ + "/" + std::string(1000, 'd') + "/mnt";
    EXPECT_NE(UPDTMountVolume("vexatestdev", point.c_str(), false), 0);
    EXPECT_FALSE(is_dir(dir_ + "/" + std::string(1000, 'd')));
    EXPECT_NE(UPDTUmount(point.c_str()), 0);
}
