// The end of an update run as the appliance sees it: the final record, the
// first-boot markers on the volume, the boot images kept on the system
// partition for a later system migration, and the removal of the old package
// manager.
#include "scenario.h"

#include <algorithm>

using namespace applsim;
using namespace scenario;

namespace {

const std::string kPackage = kPackageDir;
const char* const kMarkers[] = {"/volume1/.manutil_install_package", "/volume1/.assistant_install_create_vol",
                                "/volume1/.manutil_volume_size"};
constexpr const char* kMigrationDir = "/.vexa/patch";
constexpr const char* kMigrationFolder = "/tmpRoot/.vexa/patch";

const std::vector<std::string> kTavrenkSet = {
    "zImage", "rd.gz", "grub_cksum.vexa", "updater", "VERSION", "bios.ROM", "platform.ini", "isfl_drv_x64.ko",
    "lfdd_drv.ko", "isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko", "H2OFFT-Lx64", "VexaBootLoader.efi",
};
const std::vector<std::string> kOtherBoardSet = {
    "zImage", "rd.gz", "grub_cksum.vexa", "updater", "VERSION", "bios.ROM", "checksum.vexa", "afulnx_26_64",
    "amifldrv_mod64_2_6_32.o", "amifldrv_mod64_3_2_11.o", "amifldrv_mod64_3_10_35.o", "amifldrv_mod64.o", "stage2",
};

PackageSpec package_with_createvolume(const std::string& content)
{
    PackageSpec pkg = noflash_package();
    pkg.files["createvolume"] = PackageFile::with(content);
    return pkg;
}

std::vector<std::string> present_markers(const Appliance& appliance)
{
    std::vector<std::string> found;
    for (const char* marker : kMarkers) {
        if (appliance.exists(marker)) {
            found.push_back(marker);
        }
    }
    return found;
}

std::vector<std::vector<std::string>> call_argvs(RunResult& r, const std::string& tool)
{
    std::vector<std::vector<std::string>> argvs;
    for (const StandinCall& call : r.calls[tool]) {
        argvs.push_back(call.argv);
    }
    return argvs;
}

// The names in the migration folder of the system partition, sorted;
// nullopt when there is no such folder.
std::optional<std::vector<std::string>> migration_names(const Appliance& appliance)
{
    std::optional<std::vector<ImageEntry>> entries = image_list_dir(appliance.disk_image("/dev/md0"), kMigrationDir);
    if (!entries) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const ImageEntry& entry : *entries) {
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// -s ends a completed run with "S" 0; -r and -g skip the analysis and the
// staging (no "C" 70, nothing staged) but still leave the first-boot markers.
TEST(RunEnd, FinalStageAndSkippedStaging)
{
    struct Case {
        std::vector<std::string> args;
        std::string final_progress;
        bool analysed_and_staged;
    };
    const Case cases[] = {
        {{"-s"}, "S:0:        ", true},
        {{"-r", "/volume1"}, "R:0:        ", false},
        {{"-g"}, "R:0:        ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto appliance = appliance_with(package_with_createvolume("102400\n"), sample_profile());
        ASSERT_NE(appliance, nullptr);

        RunResult r = appliance->run(traced_updater_request(c.args));

        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(r.progress, c.final_progress);
        // "C" 70 is overwritten at once: every record written is checked
        // (the run's trace), so that its absence means something too.
        std::vector<std::string> written = traced_records(r);
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.back(), c.final_progress.substr(0, 3));
        EXPECT_EQ(present_markers(*appliance).size(), 3u);
        EXPECT_EQ(log_texts(r).back(), "Congratulations!! The update has been completed!!");
        bool staged_seen = std::find(written.begin(), written.end(), "C:70") != written.end();
        if (c.analysed_and_staged) {
            EXPECT_TRUE(staged_seen) << ::testing::PrintToString(written);
            EXPECT_TRUE(appliance->exists("/volume1/VexaUpgrade.tar"));
            EXPECT_EQ(log_texts(r).size(), 3u);
        } else {
            EXPECT_FALSE(staged_seen) << ::testing::PrintToString(written);
            EXPECT_EQ(log_texts(r), (std::vector<std::string>{"Start of the update...",
                                                              "Congratulations!! The update has been completed!!"}));
            EXPECT_TRUE(appliance->exists(kPackage + "/hda1.tgz"));
            EXPECT_TRUE(appliance->exists(kPackage + "/packages"));
            EXPECT_FALSE(appliance->exists("/volume1/VexaUpgrade.tar"));
            EXPECT_FALSE(appliance->exists("/volume1/VexaUpgrade.tar.gz"));
            EXPECT_FALSE(appliance->exists("/volume1/VexaUpgradePackages"));
            EXPECT_EQ(migration_names(*appliance), std::nullopt);
        }
    }
}

// The package's boot images and firmware tools are kept in /.vexa/patch on
// the system partition, in the set of the board: the maker's own boards
// ("Tavrenk") end with the EFI loader, others with the GRUB stage. The folder
// is emptied first; a name the package lacks ends the copying there.
TEST(RunEnd, MigrationImagesKeptOnTheSystemPartition)
{
    struct Case {
        const char* name;
        std::string product_name;
        PackageBios bios;
        const std::vector<std::string>& set;
        size_t copied;  // how many names of the set make it
    };
    const Case cases[] = {
        {"Tavrenk board", "Tavrenk\n", PackageBios::both, kTavrenkSet, 13},
        {"other board", "VS2000\n", PackageBios::both, kOtherBoardSet, 13},
        {"Tavrenk board, package without platform.ini", "Tavrenk\n", PackageBios::ami, kTavrenkSet, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageSpec pkg = noflash_package();
        pkg.bios = c.bios;
        ApplianceProfile profile = sample_profile();
        profile.product_name = c.product_name;
        profile.disks[0].files.push_back({"/.vexa/patch/stale.ROM", "from the update before\n", 0644});
        profile.wrapped_tools = {"/bin/cp"};
        auto appliance = appliance_with(pkg, profile);
        ASSERT_NE(appliance, nullptr);

        RunResult r = appliance->run(polled_updater_request());

        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(r.progress, "R:0:        ");
        EXPECT_TRUE(r.mounts_left.empty()) << ::testing::PrintToString(r.mounts_left);
        // Copied in the set's order, up to the first that fails.
        std::vector<std::vector<std::string>> expected_calls;
        for (size_t i = 0; i < c.set.size() && i <= c.copied; ++i) {
            expected_calls.push_back({"/bin/cp", "-f", c.set[i], kMigrationFolder});
        }
        EXPECT_EQ(call_argvs(r, "cp"), expected_calls);
        std::vector<std::string> kept(c.set.begin(), c.set.begin() + static_cast<long>(c.copied));
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(migration_names(*appliance), kept);
        for (const std::string& name : kept) {
            EXPECT_EQ(image_read_file(appliance->disk_image("/dev/md0"), std::string(kMigrationDir) + "/" + name),
                      appliance->read_file(kPackage + "/" + name))
                << name;
        }
        if (c.copied == c.set.size()) {
            EXPECT_TRUE(logged(r, "successfully backup image for System Migration in path (/tmpRoot/.vexa/patch)."))
                << r.describe();
        } else {
            EXPECT_TRUE(logged(r, "fail to backup image files. file(" + c.set[c.copied] +
                                      "), to path(/tmpRoot/.vexa/patch), WEXITSTATUS()=1"))
                << r.describe();
            EXPECT_TRUE(logged(r, "fail to back up image to /tmpRoot/.vexa/patch")) << r.describe();
        }
    }
}

// USB stations and models whose system is a UBI volume keep no migration
// images: the system partition is not even mounted.
TEST(RunEnd, MigrationImagesSkippedOnUsbStationsAndUbiModels)
{
    struct Case {
        const char* name;
        const char* flag;  // set to "yes" in vexainfo.conf; nullptr: none
        bool kept;
    };
    const Case cases[] = {
        {"disk model", nullptr, true},
        {"USB station", "usbstation", false},
        {"UBI model", "support_ubifs_volume", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceProfile profile = sample_profile();
        if (c.flag != nullptr) {
            kv_set(&profile.vexainfo, c.flag, "yes");
        }
        profile.wrapped_tools = {"/bin/mount", "/bin/umount"};
        auto appliance = appliance_with(noflash_package(), profile);
        ASSERT_NE(appliance, nullptr);

        RunResult r = appliance->run(polled_updater_request());

        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_TRUE(r.mounts_left.empty());
        if (c.kept) {
            EXPECT_EQ(call_argvs(r, "mount"), (std::vector<std::vector<std::string>>{{"/bin/mount", "/dev/md0", "/tmpRoot"}}));
            EXPECT_EQ(call_argvs(r, "umount"), (std::vector<std::vector<std::string>>{{"/bin/umount", "-f", "/tmpRoot"}}));
            EXPECT_EQ(migration_names(*appliance).value_or(std::vector<std::string>{}).size(), 13u);
        } else {
            EXPECT_EQ(call_argvs(r, "mount"), std::vector<std::vector<std::string>>{});
            EXPECT_EQ(call_argvs(r, "umount"), std::vector<std::vector<std::string>>{});
            EXPECT_EQ(migration_names(*appliance), std::nullopt);
        }
    }
}

// The package manager of 5.1 systems goes with a completed update; on any
// other version it stays. A 5.1 system without it says so and completes.
TEST(RunEnd, OldPackageManagerRemovedOnlyFrom51)
{
    struct Case {
        const char* major;
        const char* minor;
        bool vexapkg_before;
        bool vexapkg_after;
        bool failure_logged;
    };
    const Case cases[] = {
        {"5", "1", true, false, false},
        {"5", "2", true, true, false},
        {"6", "1", true, true, false},
        {"5", "1", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.major) + "." + c.minor + (c.vexapkg_before ? "" : " without vexapkg"));
        ApplianceProfile profile = sample_profile();
        kv_set(&profile.system_version, "majorversion", c.major);
        kv_set(&profile.system_version, "minorversion", c.minor);
        kv_set(&profile.system_version, "productversion", std::string(c.major) + "." + c.minor);
        profile.vexapkg = c.vexapkg_before;
        auto appliance = appliance_with(noflash_package(), profile);
        ASSERT_NE(appliance, nullptr);

        RunResult r = appliance->run(polled_updater_request());

        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(r.progress, "R:0:        ");
        EXPECT_EQ(appliance->exists("/usr/vexa/bin/vexapkg"), c.vexapkg_after);
        EXPECT_EQ(logged(r, "Failed to delete vexapkg, No such file or directory"), c.failure_logged) << r.describe();
    }
}
