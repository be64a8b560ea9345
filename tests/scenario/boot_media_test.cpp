// The boot media stage of a real update as the appliance sees it: the boot
// and factory partitions read back from their images, the progress the
// user interface polls, the logs, the lock and the install count.
#include "scenario.h"

#include <algorithm>
#include <map>

using namespace applsim;
using namespace scenario;

namespace {

constexpr const char* kBackupFolder = "/volume1/vexab@ckup";

// A package that rewrites the boot media and carries no BIOS image, so the
// run has one pause only (before the verification).
PackageSpec flash_package()
{
    PackageSpec pkg;
    pkg.bios = PackageBios::none;
    pkg.hda1_extracted_size = 64 * 1024;
    return pkg;
}

std::string package_file(const Appliance& appliance, const std::string& name)
{
    return appliance.read_file(std::string(kPackageDir) + "/" + name).value_or("<absent>");
}

// The package list's lines naming `name`, in any letter case.
std::string package_lines_naming(const Appliance& appliance, const std::string& name)
{
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
        return s;
    };
    std::string out;
    for (const std::string& line : lines(package_file(appliance, "checksum.vexa"))) {
        if (lower(line).find(lower(name)) != std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

std::map<std::string, std::string> files_of(const std::optional<ImageTree>& tree)
{
    return tree ? *tree : ImageTree{};
}

// Whatever happened, the boot device is given back.
void expect_boot_device_released(const RunResult& r)
{
    EXPECT_TRUE(r.mounts_left.empty()) << r.describe();
    if (r.boot_semaphore) {
        EXPECT_EQ(*r.boot_semaphore, 1);
    }
    const std::string& writes = r.install_flag_writes;
    EXPECT_EQ(std::count(writes.begin(), writes.end(), '1'), std::count(writes.begin(), writes.end(), '0'))
        << "install flag writes: " << writes;
}

}  // namespace

TEST(BootMediaRun, CompleteUpdateRewritesTheBootMedia)
{
    ApplianceProfile profile = sample_profile();
    profile.boot.files.push_back({"/i211Tools.tgz", "old tools", 0644});
    profile.boot.files.push_back({"/updater", "old updater", 0755});
    auto appliance = appliance_with(flash_package(), profile);
    ASSERT_NE(appliance, nullptr);

    RunResult r = appliance->run(polled_updater_request());

    ASSERT_TRUE(r.exited(0)) << r.describe();
    std::vector<std::string> seen = polled_records(*appliance);
    EXPECT_TRUE(is_subsequence(seen, {"A:0", "A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100",
                                      "C:0", "C:70", "C:100", "R:0"}))
        << testing::PrintToString(seen);
    // The steps around the pause last long enough for the poller to see them.
    for (const char* record : {"P:40", "P:60", "P:70"}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), record), seen.end()) << record;
    }

    // The boot partition holds exactly the new images and their list.
    std::map<std::string, std::string> boot = files_of(appliance->boot_tree());
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.vexa"}) {
        EXPECT_EQ(boot[std::string("/").append(name)], package_file(*appliance, name)) << name;
    }
    EXPECT_EQ(boot["/checksum.vexa"], package_lines_naming(*appliance, "zImage") +
                                          package_lines_naming(*appliance, "rd.gz") +
                                          package_lines_naming(*appliance, "grub_cksum.vexa"));
    for (const char* gone : {"/i211Tools.tgz", "/updater", "/VERSION", "/hda1.tgz"}) {
        EXPECT_EQ(boot.count(gone), 0u) << gone;
    }
    // The factory partition carries the package's loader and its line.
    EXPECT_EQ(appliance->factory_file("/boot/grub/stage2"), package_file(*appliance, "stage2"));
    EXPECT_EQ(appliance->factory_file("/boot/grub/checksum.vexa"), package_lines_naming(*appliance, "stage2"));
    EXPECT_EQ(appliance->factory_file("/GRUB_VER"), package_file(*appliance, "GRUB_VER"));

    EXPECT_FALSE(appliance->exists(kBackupFolder));
    EXPECT_TRUE(logged(r, "==== Start flash update ===="));
    EXPECT_TRUE(logged(r, "==== Finish flash update ===="));
    EXPECT_EQ(log_texts(r).back(), "Congratulations!! The update has been completed!!");
    expect_boot_device_released(r);
    // The boot partition is opened three times (the tools' removal, the
    // install, the verification) and the factory partition twice for the
    // loader update and once for its verification.
    EXPECT_EQ(r.install_flag_writes, "101010101010");
}
