// The command and mount helpers, run for real inside the test program's
// private mount namespace, on scratch directories.
#include "updater/mount_helpers.h"

#include "tests/support/scratch_dir.h"
#include "tests/support/syslog_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

#include "lib/fs_info.h"

using namespace test_support;

namespace {

class MountHelpers : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const std::string& m : mounted_) {
            umount2(m.c_str(), MNT_DETACH);
        }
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

    std::vector<std::string> mounted_;  // unmounted before the scratch goes
    ScratchDir scratch_;
};

}  // namespace

TEST(UPDTExecute, SucceedsOnlyOnExitCodeZero)
{
    struct Case {
        const char* command;
        int result;
        const char* logged;  // null: nothing logged
    } cases[] = {
        {"true", 0, nullptr},
        {"exit 3", -1, "failed to execute cmd=[exit 3], ret = 3"},
        {"exit 255", -1, "ret = 255"},
        {"/nonexistent/program", -1, "ret = 127"},
        // The shell itself ends by a signal: no exit code, so no success.
        {"kill -KILL $$", -1, "failed to execute cmd=[kill -KILL $$], killed by signal 9"},
        {"kill -TERM $$", -1, "killed by signal 15"},
        {nullptr, -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command ? c.command : "(null)");
        SyslogCapture log;
        EXPECT_EQ(UPDTExecute(c.command), c.result);
        std::string text = log.text();
        if (c.logged) {
            EXPECT_NE(text.find(std::string("UPDTExecute(")), std::string::npos) << text;
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("failed to execute"), std::string::npos) << text;
        }
    }
}

// The mount, copy and folder commands report exit codes; a shell ended by a
// signal must not read as 0 there either.
TEST(UPDTShellExitCode, ExitCodeOr128PlusTheSignal)
{
    struct Case {
        const char* command;
        int code;
    } cases[] = {
        {"true", 0},
        {"exit 3", 3},
        {"kill -KILL $$", 128 + 9},
        {"kill -TERM $$", 128 + 15},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UPDTShellExitCode(c.command), c.code) << c.command;
    }
}

TEST_F(MountHelpers, UmountReturnsTheExitCodeOfUmountAndLogsNothing)
{
    std::string point = scratch_ / "m";
    mount_tmpfs("vexatest", point);
    SyslogCapture log;
    EXPECT_EQ(UPDTUmount(point.c_str()), 0);
    EXPECT_EQ(mount_entries(point), 0);
    EXPECT_NE(UPDTUmount(point.c_str()), 0) << "not mounted any more";
    EXPECT_EQ(log.text().find(".cpp:"), std::string::npos);
}

TEST_F(MountHelpers, MountVolumeLeavesTheSameDeviceAloneAndTriesAnotherOverIt)
{
    std::string point = scratch_ / "m";
    mount_tmpfs("vexatestdev", point);
    {
        // Already mounted from this very device: nothing is run (a mount of
        // the source "vexatestdev" would fail), the answer is 0.
        SyslogCapture log;
        EXPECT_EQ(UPDTMountVolume("vexatestdev", point.c_str(), false), 0);
        EXPECT_NE(log.text().find("root [vexatestdev] is already mounted on [" + point + "]"), std::string::npos);
        EXPECT_EQ(mount_entries(point), 1);
    }
    // A device name that differs, even only in case, is another device: the
    // mount is tried, and it fails with mount's own exit code (32, "mount
    // failure": there is no such device), the mount already there untouched.
    SyslogCapture log;
    EXPECT_EQ(UPDTMountVolume("VexaTestDev", point.c_str(), false), 32);
    EXPECT_NE(log.text().find("Fail to mount volume [VexaTestDev] on [" + point + "]"), std::string::npos);
    EXPECT_EQ(mount_entries(point), 1);
}

TEST_F(MountHelpers, MountVolumeCreatesTheMountPointAndKeepsItOnFailure)
{
    std::string point = scratch_ / "a/b/c";
    int code = UPDTMountVolume(scratch_.path().c_str() /* no block device */, point.c_str(), false);
    EXPECT_GT(code, 0);
    EXPECT_TRUE(is_dir(point));
    EXPECT_EQ(mount_entries(point), 0);
}

TEST_F(MountHelpers, CommandLinesThatWouldBeCutAreNotRun)
{
    // mkdir -p would happily create a cut path; the helper refuses instead.
    std::string longname(1000, 'd');
    std::string point = scratch_ / (longname + "/mnt");
    SyslogCapture log;
    EXPECT_NE(UPDTMountVolume("vexatestdev", point.c_str(), false), 0);
    EXPECT_FALSE(is_dir(scratch_ / longname));
    EXPECT_NE(UPDTUmount(point.c_str()), 0);
    std::string text = log.text();
    EXPECT_NE(text.find("command line too long, not run"), std::string::npos) << text;
    EXPECT_NE(text.find("Fail to make directory"), std::string::npos) << text;
}
