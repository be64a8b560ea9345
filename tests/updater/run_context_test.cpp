#include "updater/run_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/vfs.h>
#include <linux/magic.h>

TEST(RunContext, ResetPutsTheDefaultsInPlace)
{
    g_run.group_update = true;
    g_settings.saved_cwd_fd = 7;
    UPDTRunContextReset();
    EXPECT_STREQ(g_run.volume_path, "/volume1");
    EXPECT_STREQ(g_run.package_dir, "");
    EXPECT_FALSE(g_run.group_update);
    EXPECT_TRUE(g_run.x86_platform);
    EXPECT_EQ(g_settings.saved_cwd_fd, -1);
}

// The test program's /tmp and /var/log are its own: a file made there is
// not seen from the process that started the program (ctest, a shell), whose
// root shows this machine's own directories.
TEST(PrivateMountNamespace, TmpAndLogAreFreshTmpfsUnseenFromOutside)
{
    const std::string outside = "/proc/" + std::to_string(getppid()) + "/root";
    const std::string name = "/run-context-test." + std::to_string(getpid());
    for (const std::string path : {"/tmp", "/var/log"}) {
        struct statfs fs {};
        ASSERT_EQ(statfs(path.c_str(), &fs), 0);
        EXPECT_EQ(fs.f_type, TMPFS_MAGIC) << path;
        FILE* f = fopen((path + name).c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fclose(f);
        struct stat st {};
        ASSERT_EQ(stat((outside + path).c_str(), &st), 0) << outside + path;
        EXPECT_NE(stat((outside + path + name).c_str(), &st), 0) << "seen from outside: " << path + name;
        unlink((path + name).c_str());
    }
}
