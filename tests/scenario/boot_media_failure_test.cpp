// Boot media runs that only a whole scenario shows: a run started by a
// relative path, the -r run that skips the verification, and runs that
// complete although something on their way was not as usual. Each is
// checked as the appliance sees it: the run's code and final progress
// record, the lines logged, the boot and factory partitions byte for byte,
// the volume ("vexab@ckup"), the mount table and the lock.
//
// How the boot media stage fails (each failure's code, stage and lines, and
// what it leaves on the partitions and the volume) is the fault matrix's:
// tests/faults/boot_media_faults_test.cpp and run_sequence_faults_test.cpp.
#include "boot_media.h"

#include <algorithm>
#include <functional>

using namespace applsim;
using namespace scenario;

namespace {

struct Row {
    const char* name;
    std::function<void(ApplianceProfile&, PackageSpec&)> setup;
    std::function<void(Appliance&)> before_run;  // after the package is written
    std::vector<CompanionRequest> companions;
    std::vector<std::string> logged_texts;  // each logged behind a "file:line " head
    // Files inside the appliance that a script of the package or a companion
    // makes once it got where the row needs it: without them the row could
    // pass without its situation ever arising.
    std::vector<std::string> made{};
    // A part of the boot lock's line (its "name(line): " head has no
    // file:line form) that must be logged.
    const char* lock_line = nullptr;
};

void nothing(ApplianceProfile&, PackageSpec&) {}
void nothing_more(Appliance&) {}

void expect_partition(const char* what, const std::optional<ImageTree>& after, const ImageTree& expected)
{
    ASSERT_TRUE(after.has_value()) << "the " << what << " partition cannot be read back";
    EXPECT_TRUE(*after == expected) << "the " << what << " partition is not as a complete update leaves it "
                                    << "(+added ~changed -missing): " << tree_differences(*after, expected);
}

// Both partitions as a complete update leaves them, from what they held
// before the run; `leave_list`: the boot partition keeps its own list (-r).
void expect_media_installed(const Appliance& appliance, const ImageTree& boot_before, const ImageTree& factory_before,
                            bool leave_list = false)
{
    ImageTree boot = installed_boot_partition(appliance, boot_before);
    if (leave_list) {
        boot["/checksum.vexa"] = boot_before.at("/checksum.vexa");
    }
    expect_partition("boot", appliance.boot_tree(), boot);
    expect_partition("factory", appliance.factory_tree(), installed_factory_partition(appliance, factory_before));
}

void run_row(const Row& row)
{
    SCOPED_TRACE(row.name);
    ApplianceProfile profile = sample_profile();
    PackageSpec pkg = flash_package();
    row.setup(profile, pkg);
    auto appliance = appliance_with(pkg, profile);
    ASSERT_NE(appliance, nullptr);
    row.before_run(*appliance);
    std::optional<ImageTree> boot_before = appliance->boot_tree();
    std::optional<ImageTree> factory_before = appliance->factory_tree();
    ASSERT_TRUE(boot_before.has_value()) << "the boot partition cannot be read back before the run";
    ASSERT_TRUE(factory_before.has_value()) << "the factory partition cannot be read back before the run";

    RunRequest request = updater_request(kPackageDir);
    request.companions = row.companions;
    RunResult r = appliance->run(request);

    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(r.progress, "R:0:        ");
    EXPECT_EQ(log_texts(r).back(), "Congratulations!! The update has been completed!!");
    for (const std::string& text : row.logged_texts) {
        EXPECT_TRUE(logged(r, text));
    }
    for (const std::string& path : row.made) {
        EXPECT_TRUE(appliance->exists(path)) << path << " was never made";
    }
    if (row.lock_line != nullptr) {
        EXPECT_TRUE(std::any_of(r.syslog.begin(), r.syslog.end(), [&](const SyslogLine& line) {
            return line.message.rfind("boot/boot_lock(", 0) == 0 && line.message.find(row.lock_line) != std::string::npos;
        })) << row.lock_line;
    }
    expect_media_installed(*appliance, *boot_before, *factory_before);
    EXPECT_FALSE(appliance->exists(kBackupFolder));
    expect_boot_device_released(r);
}

}  // namespace

// Started by a relative path, the boot media stage enters the package
// directory again by the absolute path found at the start: the relative one
// would lead nowhere from inside it.
TEST(BootMediaRun, StartedByARelativePath)
{
    auto appliance = appliance_with(flash_package());
    ASSERT_NE(appliance, nullptr);
    std::optional<ImageTree> before = appliance->boot_tree();
    ASSERT_TRUE(before);
    RunRequest request = updater_request();
    request.cwd = "/volume1";
    request.argv0 = "upd@te/updater";
    RunResult r = appliance->run(request);
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(appliance->boot_tree(), installed_boot_partition(*appliance, *before));
    EXPECT_FALSE(appliance->exists(kBackupFolder));
    expect_boot_device_released(r);
}

// With -r the images are installed under the old list, without verification:
// the only file the checksum tool reads is the factory partition's new
// loader, whose check -r does not skip. No staging either.
TEST(BootMediaFailure, LeaveListRunSkipsTheVerification)
{
    auto appliance = appliance_with(flash_package());
    ASSERT_NE(appliance, nullptr);
    std::optional<ImageTree> boot_before = appliance->boot_tree();
    std::optional<ImageTree> factory_before = appliance->factory_tree();
    ASSERT_TRUE(boot_before.has_value()) << "the boot partition cannot be read back before the run";
    ASSERT_TRUE(factory_before.has_value()) << "the factory partition cannot be read back before the run";

    RunResult r = appliance->run(polled_updater_request({"-r", "/volume1"}));

    ASSERT_TRUE(r.exited(0)) << r.describe();
    expect_media_installed(*appliance, *boot_before, *factory_before, true);
    std::vector<std::string> checked;
    for (const StandinCall& call : r.calls["cksum"]) {
        checked.push_back(call.argv.back());
    }
    EXPECT_EQ(checked, std::vector<std::string>{"/tmp/bootmnt/boot/grub//stage2"});
    EXPECT_FALSE(appliance->exists("/volume1/VexaUpgrade.tar")) << "the root file system was staged";
    std::vector<std::string> seen = polled_records(*appliance);
    EXPECT_TRUE(is_subsequence(seen, {"A:0", "A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100",
                                      "C:0", "C:100", "R:0"}))
        << testing::PrintToString(seen);
    EXPECT_FALSE(appliance->exists(kBackupFolder));
    expect_boot_device_released(r);
}

// Runs that complete although something on their way was not as usual.
TEST(BootMediaRun, CompletesDespite)
{
    const Row rows[] = {
        {"a boot-loader script that exits 1",
         [](ApplianceProfile&, PackageSpec& pkg) {
             pkg.files["uboot_do_upd.sh"] = PackageFile::with("touch /tmp/script-ran\nexit 1\n");
         },
         nothing_more, {}, {}, {"/tmp/script-ran"}},
        {"a dead writer's mount is in the way of the boot partition steps: cleared once, then the update goes on",
         [](ApplianceProfile&, PackageSpec& pkg) {
             pkg.files["uboot_do_upd.sh"] =
                 PackageFile::with("/bin/mount -t ext2 /dev/vexaboot2 /tmp/bootmnt && touch /tmp/script-mounted\n");
         },
         nothing_more, {}, {}, {"/tmp/script-mounted"},
         "unmounted /dev/vexaboot2 from /tmp/bootmnt, left by a writer that no longer holds the lock"},
        {"another program holds the boot device lock at the start",
         nothing, nothing_more, {hold_boot_semaphore_until_waited("/tmp/lock-released")}, {}, {"/tmp/lock-released"}},
    };
    for (const Row& row : rows) {
        run_row(row);
    }
}
