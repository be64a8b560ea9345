// The boot media stage of a real update as the appliance sees it: the boot
// and factory partitions read back from their images, the progress the
// user interface polls, the logs, the lock and the install count.
#include "boot_media.h"

#include <algorithm>
#include <map>

using namespace applsim;
using namespace scenario;

TEST(BootMediaRun, CompleteUpdateRewritesTheBootMedia)
{
    ApplianceProfile profile = sample_profile();
    profile.boot.files.push_back({"/i211Tools.tgz", "old tools", 0644});
    profile.boot.files.push_back({"/updater", "old updater", 0755});
    auto appliance = appliance_with(flash_package(), profile);
    ASSERT_NE(appliance, nullptr);
    ImageTree before = appliance->boot_tree().value_or(ImageTree{});

    RunResult r = appliance->run(polled_updater_request());

    ASSERT_TRUE(r.exited(0)) << r.describe();
    std::vector<std::string> seen = polled_records(*appliance);
    EXPECT_TRUE(is_subsequence(seen, {"A:0", "A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100",
                                      "C:0", "C:70", "C:100", "R:0"}))
        << testing::PrintToString(seen);
    // The record before the pause lasts long enough for the poller to see it.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "P:60"), seen.end());

    // The boot partition holds exactly the new images and their list.
    EXPECT_EQ(appliance->boot_tree(), installed_boot_partition(*appliance, before));
    // The factory partition carries the package's loader and its line.
    EXPECT_EQ(appliance->factory_file("/boot/grub/stage2"), package_file(*appliance, "stage2"));
    EXPECT_EQ(appliance->factory_file("/boot/grub/checksum.vexa"), package_line(*appliance, "stage2"));
    EXPECT_EQ(appliance->factory_file("/GRUB_VER"), package_file(*appliance, "GRUB_VER"));

    EXPECT_FALSE(appliance->exists(kBackupFolder));
    EXPECT_TRUE(logged(r, "==== Start flash update ===="));
    EXPECT_TRUE(logged(r, "==== Finish flash update ===="));
    EXPECT_EQ(log_texts(r).back(), "Congratulations!! The update has been completed!!");
    EXPECT_TRUE(r.mounts_left.empty());
    expect_boot_device_released(r);
    // The boot partition is opened three times (the tools' removal, the
    // install, the verification) and the factory partition twice for the
    // loader update and once for its verification.
    EXPECT_EQ(r.install_flag_writes, "101010101010");
}

