#include "updater/run_context.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// The test program's /tmp is its own: a file made here is not on the host.
TEST(PrivateMountNamespace, TmpIsAFreshTmpfs)
{
    for (const char* path : {"/tmp", "/var/log"}) {
        struct statfs fs {};
        ASSERT_EQ(statfs(path, &fs), 0);
        EXPECT_EQ(fs.f_type, TMPFS_MAGIC) << path;
    }
    FILE* f = fopen("/tmp/update.progress", "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
}
