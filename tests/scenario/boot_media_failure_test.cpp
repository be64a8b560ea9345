// Every way the boot media stage can fail, as the appliance sees it: the
// run's code and final progress record, the lines logged, and what is left
// on the boot partition (byte for byte its old content or the new one, never
// a mixture), on the volume ("vexab@ckup") and in the mount table.
#include "boot_media.h"

#include <algorithm>
#include <functional>

using namespace applsim;
using namespace scenario;

namespace {

enum class BootAfter { Old, New };

struct Row {
    const char* name;
    std::function<void(ApplianceProfile&, PackageSpec&)> setup;
    std::function<void(Appliance&)> before_run;  // after the package is written
    std::vector<std::string> args;
    std::vector<CompanionRequest> companions;
    int code;
    char stage;
    std::vector<std::string> logged_texts;  // each logged behind a "file:line " head
    BootAfter boot;
    bool backup_left;
    std::vector<std::string> mounts_left;
    // A part of the boot lock's line (its "name(line): " head has no
    // file:line form) that must be logged.
    const char* lock_line = nullptr;
};

void nothing(ApplianceProfile&, PackageSpec&) {}

// An installed build below the GRUB boards' threshold: every attempt at the
// factory partition rewrites its loader (without it, the first attempt's new
// GRUB_VER makes the next one find nothing to do).
void old_installed_build(ApplianceProfile& p, PackageSpec&)
{
    kv_set(&p.system_version, "buildnumber", "5500");
    p.disks = {sample_system_partition(p)};
}
void nothing_more(Appliance&) {}

// Rewrites the package list's lines naming `name` with `edit`.
void edit_package_lines(Appliance& appliance, const std::string& name,
                        const std::function<std::string(const std::string&)>& edit)
{
    std::string list;
    for (const std::string& line : lines(package_file(appliance, "checksum.vexa"))) {
        list += line.find(name) == std::string::npos ? line + "\n" : edit(line);
    }
    ASSERT_TRUE(appliance.write_file(std::string(kPackageDir) + "/checksum.vexa", list));
}

// The image's line names a checksum the file does not have: it can never verify.
std::function<void(Appliance&)> wrong_checksum_for(const std::string& name)
{
    return [name](Appliance& appliance) {
        edit_package_lines(appliance, name, [](const std::string& line) { return "1" + line + "\n"; });
    };
}

std::vector<std::string> retry_lines(const char* text, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(std::string(text) + ", retry " + std::to_string(i));
    }
    return out;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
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
    std::optional<ImageTree> before = appliance->boot_tree();
    std::optional<ImageTree> factory_before = appliance->factory_tree();
    ASSERT_TRUE(before.has_value()) << "the boot partition cannot be read back before the run";
    ASSERT_TRUE(factory_before.has_value()) << "the factory partition cannot be read back before the run";

    RunRequest request = updater_request(kPackageDir, row.args);
    request.companions = row.companions;
    RunResult r = appliance->run(request);

    ASSERT_TRUE(r.exited(row.code)) << r.describe();
    EXPECT_EQ(r.progress.value_or("").substr(0, 2), std::string(1, row.stage) + ":");
    EXPECT_EQ(r.progress.value_or("").find(":" + std::to_string(-row.code) + ":"), 1u) << *r.progress;
    for (const std::string& text : row.logged_texts) {
        EXPECT_TRUE(logged(r, text));
    }
    if (row.code != 0) {
        EXPECT_TRUE(logged(r, "Failed to accomplish the update! (errno = " + std::to_string(row.code) + ")"));
    }
    ImageTree expected = row.boot == BootAfter::Old ? *before : installed_boot_partition(*appliance, *before);
    EXPECT_EQ(appliance->boot_tree(), expected) << (row.boot == BootAfter::Old ? "old" : "new") << " content";
    if (row.lock_line != nullptr) {
        EXPECT_TRUE(std::any_of(r.syslog.begin(), r.syslog.end(), [&](const SyslogLine& line) {
            return line.message.rfind("boot/boot_lock(", 0) == 0 && line.message.find(row.lock_line) != std::string::npos;
        })) << row.lock_line;
    }
    // Every rollback here puts back all it backed up: a restore failure
    // would mean a lost file.
    EXPECT_FALSE(logged(r, "fail to rollback flash (restore)"));
    EXPECT_EQ(appliance->exists(kBackupFolder), row.backup_left);
    EXPECT_EQ(r.mounts_left, row.mounts_left);
    test_support::expect_boot_lock_given_back(r);
}

}  // namespace

// Failures before anything is written to the boot partition.
TEST(BootMediaFailure, BeforeTheInstall)
{
    const Row rows[] = {
        {"the boot partition cannot be opened at the start",
         [](ApplianceProfile& p, PackageSpec&) { p.boot.present = false; }, nothing_more, {}, {}, 21, 'P',
         {"Failed to mount boot partition"}, BootAfter::Old, false, {}},
        {"another program's mount is in the way of the boot partition steps, in use: left, no rollback",
         [](ApplianceProfile&, PackageSpec& pkg) { pkg.files["uboot_do_upd.sh"] = PackageFile::with(kWaitForMountInUse); },
         nothing_more, {}, {busy_mount_on_record("P:0:")}, 21, 'P', {"fail to unlock boot partition"}, BootAfter::Old,
         false, {"/tmp/bootmnt"}},
        {"the package lacks a required image",
         [](ApplianceProfile&, PackageSpec& pkg) { pkg.files["rd.gz"] = PackageFile::absent(); }, nothing_more, {}, {},
         19, 'P', {"Lake of rd.gz for upgrade", "fail to initialize patch info"}, BootAfter::Old, false, {}},
        {"a required image cannot be backed up",
         [](ApplianceProfile& p, PackageSpec&) { p.boot.files.erase(p.boot.files.begin()); }, nothing_more, {}, {}, 15,
         'P', {"fail to backup images. cp -f /tmp/bootmnt/zImage '/volume1/vexab@ckup'", "failed to backup images"},
         BootAfter::Old, true, {}},
    };
    for (const Row& row : rows) {
        run_row(row);
    }
}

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

// Failures of the install and of the verification, and the -r run.
TEST(BootMediaFailure, InstallAndVerification)
{
    const Row rows[] = {
        {"an installed image has no line in the package list: restored in place",
         nothing,
         [](Appliance& a) { edit_package_lines(a, "rd.gz", [](const std::string&) { return ""; }); },
         {}, {}, 16, 'P',
         {"Fail to get checksum. [/bin/grep -i rd.gz checksum.vexa >> /tmp/checksum.vexa.tmp]",
          "failed to install images"},
         BootAfter::Old, true, {}},
        {"the partition cannot be opened again for the verification",
         nothing, nothing_more, {}, {busy_mount_on_record("P:60:")}, 21, 'P', {"fail to unlock boot partition"},
         BootAfter::New, true, {"/tmp/bootmnt"}},
        {"a group update verifies once, without backup or rollback",
         nothing, wrong_checksum_for("zImage"), {"-g"}, {}, 21, 'P', retry_lines("failed to verify images", 1),
         BootAfter::New, false, {}},
    };
    for (const Row& row : rows) {
        run_row(row);
    }
}

TEST(BootMediaFailure, VerificationFailsFiveTimesAndRollsBack)
{
    run_row({"every verification fails", nothing, wrong_checksum_for("zImage"), {}, {}, 21, 'P',
             retry_lines("failed to verify images", 5), BootAfter::Old, false, {}});
}

// With -r the images are installed under the old list, without verification.
TEST(BootMediaFailure, LeaveListRunSkipsTheVerification)
{
    auto appliance = appliance_with(flash_package());
    ASSERT_NE(appliance, nullptr);
    ImageTree before = appliance->boot_tree().value_or(ImageTree{});
    RunResult r = appliance->run(polled_updater_request({"-r", "/volume1"}));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    ImageTree expected = installed_boot_partition(*appliance, before);
    expected["/checksum.vexa"] = before["/checksum.vexa"];
    EXPECT_EQ(appliance->boot_tree(), expected);
    for (const StandinCall& call : r.calls["cksum"]) {
        EXPECT_EQ(call.argv.back().rfind("/tmp/bootmnt/boot/grub/", 0), 0u) << "only the factory loader is checked";
    }
    // No staging either: no "C" 70.
    std::vector<std::string> seen = polled_records(*appliance);
    EXPECT_TRUE(is_subsequence(seen, {"A:0", "A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100",
                                      "C:0", "C:100", "R:0"}))
        << testing::PrintToString(seen);
    EXPECT_FALSE(appliance->exists(kBackupFolder));
    expect_boot_device_released(r);
}

// The factory partition, the special update and the BIOS fail after the
// boot partition was rewritten: the run rolls it back (not in a group update).
TEST(BootMediaFailure, AfterTheBootPartition)
{
    const Row rows[] = {
        {"the factory loader never verifies",
         old_installed_build, wrong_checksum_for("stage2"), {}, {}, 21, 'P',
         plus(retry_lines("failed to verify images", 5), {"fail to upgrade factory partition"}), BootAfter::Old,
         false, {}},
        {"the factory loader does not verify in a group update",
         old_installed_build, wrong_checksum_for("stage2"), {"-g"}, {}, 21, 'P', retry_lines("failed to verify images", 1),
         BootAfter::New, false, {}},
        {"the special factory update fails",
         [](ApplianceProfile&, PackageSpec& pkg) {
             pkg.files[".update_vexaboot1"] = PackageFile::with("");
             pkg.files["grub.conf"] = PackageFile::absent();
         },
         nothing_more, {"-g"}, {}, 21, 'P', {"fail to specially upgrade factory partition"}, BootAfter::New, false, {}},
        {"the BIOS tool is missing",
         [](ApplianceProfile&, PackageSpec& pkg) {
             pkg.bios = PackageBios::ami;
             pkg.files[ami_tool()] = PackageFile::absent();
         },
         nothing_more, {}, {}, 21, 'P', {"Bios upgrade needed file is not exist", "fail to upgrade BIOS"},
         BootAfter::Old, false, {}},
    };
    for (const Row& row : rows) {
        run_row(row);
    }
}

// The staging fails after a complete boot media update.
TEST(BootMediaFailure, StagingAfterTheBootMedia)
{
    auto failing_xz = [](Appliance& a) {
        StandinBehaviour failing;
        failing.exit_code = 1;
        ASSERT_TRUE(a.configure("xz", failing));
    };
    auto wrap_xz = [](ApplianceProfile& p, PackageSpec&) { p.wrapped_tools = {"/usr/bin/xz"}; };
    const Row rows[] = {
        {"the boot partition is rolled back", wrap_xz, failing_xz, {}, {}, 26, 'C',
         {"Fail to move/extract hda1 and packages!!"}, BootAfter::Old, false, {}},
        {"the rollback cannot open the boot partition: the backup stays", wrap_xz, failing_xz, {},
         {busy_mount_on_record("C:0:")}, 26, 'C', {"fail to rollback flash (mount)"}, BootAfter::New, true,
         {"/tmp/bootmnt"}},
    };
    for (const Row& row : rows) {
        run_row(row);
    }
}

// Runs that complete although something on their way was not as usual.
TEST(BootMediaRun, CompletesDespite)
{
    const Row rows[] = {
        {"a boot-loader script that exits 1",
         [](ApplianceProfile&, PackageSpec& pkg) {
             pkg.files["uboot_do_upd.sh"] = PackageFile::with("touch /tmp/script-ran\nexit 1\n");
         },
         nothing_more, {}, {}, 0, 'R', {}, BootAfter::New, false, {}},
        {"a dead writer's mount is in the way of the boot partition steps: cleared once, then the update goes on",
         [](ApplianceProfile&, PackageSpec& pkg) {
             pkg.files["uboot_do_upd.sh"] = PackageFile::with("/bin/mount -t ext2 /dev/vexaboot2 /tmp/bootmnt\n");
         },
         nothing_more, {}, {}, 0, 'R', {}, BootAfter::New, false, {},
         "unmounted /dev/vexaboot2 from /tmp/bootmnt, left by a writer that no longer holds the lock"},
        {"another program holds the boot device lock at the start",
         nothing, nothing_more, {}, {hold_boot_semaphore_until_waited()}, 0, 'R', {}, BootAfter::New, false, {}},
        {"a newer BIOS is flashed",
         [](ApplianceProfile&, PackageSpec& pkg) { pkg.bios = PackageBios::ami; },
         [](Appliance& a) {
             ASSERT_TRUE(install_older_ami_bios(a));
         },
         {}, {}, 0, 'R', {"BIOS upgrade finished!"}, BootAfter::New, false, {}},
    };
    for (const Row& row : rows) {
        run_row(row);
    }
}
