// The boot image cycle on a real boot partition image: which images a
// package brings, their backup on the volume, the install with the
// partition's new checksum list, its verification and the restore.
#include "tests/boot/probe.h"

#include "sim/appliance/appliance_profile.h"
#include "sim/package/package_builder.h"
#include "tests/support/image_tree.h"
#include "tests/support/text.h"

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace applsim;
using namespace boot_test;
using test_support::lines;
using test_support::make_appliance;
using test_support::package_file;

namespace {

ApplianceProfile cycle_profile()
{
    ApplianceProfile profile = sample_profile();
    profile.disks.clear();
    return profile;
}

std::unique_ptr<Appliance> appliance_with(const PackageSpec& pkg, const ApplianceProfile& profile = cycle_profile())
{
    return test_support::appliance_with(pkg, profile);
}

std::string boot_file(const Appliance& appliance, const std::string& name)
{
    return appliance.boot_file("/" + name).value_or("<absent>");
}

// The package list's line for the file `name`: the one whose third word (the
// file's name) is `name` exactly; every row states which lines it expects
// rather than repeating how the install picks them.
std::string package_line(const Appliance& appliance, const std::string& name)
{
    std::optional<std::string> line = test_support::checksum_list_line(package_file(appliance, "checksum.vexa"), name);
    EXPECT_TRUE(line) << "the package list has no line for " << name;
    return line.value_or("");
}

// The lines of a list, each with its line end.
std::string list_text(const std::vector<std::string>& lines)
{
    return test_support::joined(lines, "\n") + "\n";
}

// --- initialise --------------------------------------------------------------

// The builder's package with the optional vendor data "vender" as well.
PackageSpec package_with_vendor_data()
{
    PackageSpec pkg;
    pkg.files["vender"] = PackageFile{};
    return pkg;
}

struct InitCase {
    const char* absent;  // package file left out, or null
    int result;
    std::string present;  // present flags of the eight rows
    std::vector<std::string> messages;
};

TEST(BootImages, InitialiseFindsWhatThePackageBrings)
{
    const std::vector<InitCase> cases = {
        {nullptr, 0, "11111111", {}},
        {"vender", 0, "11011111", {}},
        {"hda1.tgz", 0, "11110111", {}},
        {"zImage", -1, "0", {"boot_image_table.cpp: Lake of zImage for upgrade"}},
        {"rd.gz", -1, "10", {"boot_image_table.cpp: Lake of rd.gz for upgrade"}},
        {"grub_cksum.vexa", -1, "1110", {"boot_image_table.cpp: Lake of grub_cksum.vexa for upgrade"}},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.absent ? c.absent : "complete package");
        PackageSpec pkg = package_with_vendor_data();
        if (c.absent) {
            pkg.files[c.absent] = PackageFile::absent();
        }
        auto appliance = appliance_with(pkg);
        ASSERT_NE(appliance, nullptr);
        RunResult r = run_probe(*appliance, {"mount-boot", "init", "rows", "umount-boot"});
        std::vector<std::string> out = probe_lines(r);
        ASSERT_EQ(out.size(), 11u) << r.stdout_text;
        EXPECT_EQ(probe_result(r, "init"), std::to_string(c.result));
        std::string present;
        for (size_t i = 0; i < c.present.size(); ++i) {
            std::string row = out[2 + i];
            present += row[row.find(' ', 4) + 1];
        }
        EXPECT_EQ(present, c.present);
        // A present row occupies whole blocks of its file; the vendor row
        // without "vender" in the package looks for it on the partition.
        if (c.result == 0) {
            EXPECT_EQ(out[2], "row zImage 1 49152");
            EXPECT_EQ(out[4], c.absent && std::string(c.absent) == "vender" ? "row vendor 0 0" : "row vendor 1 4096");
        }
        EXPECT_EQ(messages_without_lines(r), c.messages);
        expect_boot_device_released(r);
    }
}

// --- backup, install, verify, restore ------------------------------------------

// A boot partition that also holds files an install must remove.
ApplianceProfile partition_with_leftovers()
{
    ApplianceProfile profile = cycle_profile();
    profile.boot.files.push_back({"/updater", "old updater", 0755});
    profile.boot.files.push_back({"/VERSION", "old version", 0644});
    profile.boot.files.push_back({"/hda1.tgz", "old archive", 0644});
    return profile;
}

TEST(BootImages, CycleInstallsExactlyTheNewImagesAndTheirList)
{
    auto appliance = appliance_with(package_with_vendor_data(), partition_with_leftovers());
    ASSERT_NE(appliance, nullptr);
    std::map<std::string, std::string> before;
    for (const char* name : {"zImage", "rd.gz", "vendor", "grub_cksum.vexa", "checksum.vexa"}) {
        before[name] = boot_file(*appliance, name);
    }

    RunResult r = run_probe(*appliance, {"mount-boot", "init", "backup", "install", "0", "verify", "umount-boot"});
    EXPECT_EQ(probe_lines(r), (std::vector<std::string>{"mount-boot 0", "init 0", "backup 0", "install 0", "verify 0",
                                                        "umount-boot 0"}));
    expect_boot_device_released(r);

    // The backup holds the partition's images as they were, and nothing the
    // partition did not have.
    for (const auto& [name, content] : before) {
        EXPECT_EQ(appliance->read_file(std::string(kBackupFolder) + "/" + name).value_or("<absent>"), content) << name;
    }
    EXPECT_FALSE(appliance->exists(std::string(kBackupFolder) + "/vender"));

    // The new images; the program, its VERSION and the archive are gone.
    for (const char* name : {"zImage", "rd.gz", "vender", "grub_cksum.vexa"}) {
        EXPECT_EQ(boot_file(*appliance, name), package_file(*appliance, name)) << name;
    }
    for (const char* name : {"updater", "VERSION", "hda1.tgz"}) {
        EXPECT_FALSE(appliance->boot_file(std::string("/") + name)) << name;
    }
    // The list: the package's lines of the installed images, in table order.
    std::vector<std::string> expected;
    for (const char* name : {"zImage", "rd.gz", "vender", "grub_cksum.vexa"}) {
        expected.push_back(package_line(*appliance, name));
    }
    EXPECT_EQ(boot_file(*appliance, "checksum.vexa"), list_text(expected));

    // Put back: every backed-up image as it was (the removed ones too), the
    // vendor file the install added gone again.
    for (const char* name : {"updater", "VERSION", "hda1.tgz"}) {
        before[name] = std::string("old ") + (name == std::string("hda1.tgz") ? "archive" : name == std::string("VERSION") ? "version" : "updater");
    }
    r = run_probe(*appliance, {"mount-boot", "init", "restore", "umount-boot"});
    EXPECT_EQ(probe_lines(r), (std::vector<std::string>{"mount-boot 0", "init 0", "restore 0", "umount-boot 0"}));
    for (const auto& [name, content] : before) {
        EXPECT_EQ(boot_file(*appliance, name), content) << name;
    }
    EXPECT_FALSE(appliance->boot_file("/vender"));
    expect_boot_device_released(r);
}

// The messages of rows the restore could not bring back.
std::vector<std::string> failed_restores(const RunResult& r)
{
    std::vector<std::string> out;
    for (const std::string& m : messages_without_lines(r)) {
        if (m.rfind("boot_image_backup.cpp: Restore [", 0) == 0) {
            out.push_back(m.substr(m.find('[')));
        }
    }
    return out;
}

// An image the partition never held has no backup: the restore deletes the
// installed copy, and a row whose file is in neither place is already as it
// was, no failure.
TEST(BootImages, RestoreDeletesWhatHadNoBackup)
{
    for (bool emmc : {false, true}) {
        SCOPED_TRACE(emmc ? "eMMC boot: the archive was installed" : "the archive was removed, never installed");
        auto appliance = appliance_with(package_with_vendor_data());
        ASSERT_NE(appliance, nullptr);
        std::map<std::string, std::string> before;
        for (const char* name : {"zImage", "rd.gz", "vendor", "grub_cksum.vexa", "checksum.vexa"}) {
            before[name] = boot_file(*appliance, name);
        }
        std::vector<std::string> steps = {"mount-boot", "init", "backup", "install", "0", "rows", "restore", "umount-boot"};
        if (emmc) {
            steps.insert(steps.begin(), "--emmc");
        }
        RunResult r = run_probe(*appliance, steps);
        std::vector<std::string> out = probe_lines(r);
        ASSERT_EQ(out.size(), 14u) << r.stdout_text;
        EXPECT_EQ(probe_result(r, "restore"), "0");
        EXPECT_EQ(failed_restores(r), std::vector<std::string>{});
        for (const auto& [name, content] : before) {
            EXPECT_EQ(boot_file(*appliance, name), content) << name;
        }
        for (const char* name : {"vender", "hda1.tgz", "updater", "VERSION"}) {
            EXPECT_FALSE(appliance->boot_file(std::string("/") + name)) << name;
        }
        expect_boot_device_released(r);
    }
}

// --- an earlier run's backup folder --------------------------------------------

// A backup folder found at the start of a backup was left by a run that
// never completed. When its copies are whole (the run marked them so) and
// of the system installed now, the folder is the only copy of the system
// that last booted and is kept; a folder the run never marked, or one of a
// system that has booted away from it since, is copied again. Each case
// runs "backup" and then "install" (the killed run), changes what it names
// on the appliance, then backs up again.
struct KeptCase {
    const char* name;
    std::vector<std::string> between;  // probe steps after the first run's install
    std::function<void(Appliance&)> restart;  // what changed before the second backup
    const char* kept;  // "kept", "copied" or "fails"
    bool installed = true;  // false: the first run was killed right after its backup
    const char* logged = nullptr;  // a part of a line the second backup must log
};

const std::string kKeptLine =
    "boot_image_backup.cpp: keep vexab@ckup: it holds the boot images from before an update that did not complete";

std::string newer_system_version()
{
    return "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"5645\"\n";
}

void remove_host_file(Appliance& a, const std::string& path)
{
    ASSERT_EQ(unlink(a.host_path(path).c_str()), 0) << path;
}

// The folder's files by name, "<absent>" for one that is not there.
std::map<std::string, std::string> folder_files(const Appliance& a, const std::vector<std::string>& names)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : names) {
        files[name] = a.read_file(std::string(kBackupFolder) + "/" + name).value_or("<absent>");
    }
    return files;
}

TEST(BootImages, BackupKeepsTheMarkedCopyOfTheInstalledSystem)
{
    const std::string folder = kBackupFolder;
    const std::string marker = folder + "/.backup_of";
    const auto no_marker = [=](Appliance& a) { remove_host_file(a, marker); };
    const auto zimage_copy_gone = [=](Appliance& a) { remove_host_file(a, folder + "/zImage"); };
    const std::vector<std::string> not_verifying = {"replace", "/tmp/bootmnt/checksum.vexa", "file"};
    const std::vector<KeptCase> cases = {
        {"the partition does not verify (killed in the install): kept", not_verifying, nullptr, "kept"},
        {"the partition verifies with the new images (killed after the install): kept", {}, nullptr, "kept"},
        {"checksum commands cannot run (another user's directory at /tmp/cksum.tmp): kept",
         {},
         [](Appliance& a) {
             ASSERT_EQ(mkdir(a.host_path("/tmp/cksum.tmp").c_str(), 0755), 0);
             ASSERT_TRUE(a.write_file("/tmp/cksum.tmp/x", "x"));
         },
         "kept"},
        {"the staged system has booted since: copied again", {},
         [](Appliance& a) { ASSERT_TRUE(a.write_file("/etc.defaults/VERSION", newer_system_version())); }, "copied"},
        {"no marker (killed during the backup): copied again", {}, no_marker, "copied", false},
        {"a marker cut short (killed while writing it): copied again", {},
         [=](Appliance& a) {
             std::string text = a.read_file(marker).value_or("");
             ASSERT_TRUE(a.write_file(marker, text.substr(0, text.size() - 1)));
         },
         "copied", false},
        // A cut after the marker's temporary was named: no marker, and a
        // "<marker>.new" the next marker write must take over.
        {"a marker left under its temporary name (killed before the rename): copied again", {},
         [=](Appliance& a) {
             ASSERT_EQ(rename(a.host_path(marker).c_str(), a.host_path(marker + ".new").c_str()), 0);
         },
         "copied", false},
        // A refusal nothing clears by itself says what is in the way and
        // what to do about it.
        {"a marker that cannot be read: nothing is overwritten, the backup fails", {},
         [=](Appliance& a) {
             remove_host_file(a, marker);
             ASSERT_EQ(mkdir(a.host_path(marker).c_str(), 0755), 0);
         },
         "fails", true,
         "fail to read /volume1/vexab@ckup/.backup_of: Is a directory; no backup is made over /volume1/vexab@ckup "
         "until the volume is repaired or the marker removed"},
        // A removal of the folder that a cut stopped: the marker is still
        // there, the kernel's copy is not.
        {"the marker lists a copy that is gone, the partition verifies: copied again", {}, zimage_copy_gone,
         "copied"},
        {"the marker lists a copy that is gone, the partition does not verify: the backup fails", not_verifying,
         zimage_copy_gone, "fails"},
        {"a marker that names no system, and a system that cannot be told now: copied again", {},
         [=](Appliance& a) {
             std::string text = a.read_file(marker).value_or("");
             ASSERT_TRUE(a.write_file(marker, "system=\n" + text.substr(text.find('\n') + 1)));
             remove_host_file(a, "/etc.defaults/VERSION");
         },
         "copied"},
        // An earlier updater writes no marker: its whole copy is kept beside
        // a partition that does not verify, or that holds this package's
        // images while the system that runs is still older than the package.
        {"no marker, an earlier updater killed in its install: kept", not_verifying, no_marker, "kept"},
        {"no marker, an earlier updater killed after its install: kept", {}, no_marker, "kept"},
        {"no marker, and the package's system has booted since: copied again", {},
         [=](Appliance& a) {
             remove_host_file(a, marker);
             std::string version = a.read_file(std::string(kPackageDir) + "/VERSION").value_or("");
             ASSERT_TRUE(a.write_file("/etc.defaults/VERSION", version));
         },
         "copied"},
        {"no marker, a copy that lost the kernel beside a partition that does not verify: copied again",
         not_verifying,
         [=](Appliance& a) {
             remove_host_file(a, marker);
             remove_host_file(a, folder + "/zImage");
         },
         "copied"},
    };
    const std::vector<std::string> names = {"zImage", "rd.gz", "checksum.vexa"};
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto appliance = appliance_with(PackageSpec{});
        ASSERT_NE(appliance, nullptr);
        std::map<std::string, std::string> old_system;
        for (const std::string& name : names) {
            old_system[name] = boot_file(*appliance, name);
        }
        std::vector<std::string> killed = {"mount-boot", "init", "backup"};
        if (c.installed) {
            killed.insert(killed.end(), {"install", "0"});
        }
        killed.insert(killed.end(), c.between.begin(), c.between.end());
        killed.push_back("umount-boot");
        RunResult first = run_probe(*appliance, killed);
        ASSERT_EQ(probe_result(first, "backup"), "0") << first.stdout_text;
        if (c.restart) {
            c.restart(*appliance);
        }
        const std::map<std::string, std::string> folder_before = folder_files(*appliance, names);
        RunResult r = run_probe(*appliance, {"mount-boot", "init", "backup", "umount-boot"});
        std::vector<std::string> out = probe_lines(r);
        ASSERT_EQ(out.size(), 4u) << r.stdout_text;
        EXPECT_EQ(probe_result(r, "backup"), std::string(c.kept) == "fails" ? "-1" : "0");
        std::vector<std::string> messages = messages_without_lines(r);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), kKeptLine), std::string(c.kept) == "kept" ? 1 : 0);
        if (c.logged != nullptr) {
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                    [&](const std::string& m) { return m.find(c.logged) != std::string::npos; }))
                << ::testing::PrintToString(messages);
        }
        // A backup that went through leaves its folder marked, and no
        // temporary of the marker beside it.
        if (std::string(c.kept) != "fails") {
            EXPECT_TRUE(appliance->exists(marker));
            EXPECT_FALSE(appliance->exists(marker + ".new"));
        }
        for (const std::string& name : names) {
            std::string expected = old_system[name];
            if (std::string(c.kept) == "copied") {
                expected = boot_file(*appliance, name);
            } else if (std::string(c.kept) == "fails") {
                expected = folder_before.at(name);
            }
            EXPECT_EQ(folder_files(*appliance, {name})[name], expected) << name;
        }
        expect_boot_device_released(r);
    }
}

// The restore puts a required image back only from a copy: without one
// (a folder that lost it), the image on the partition is all the system
// has left, new or old, and stays; the row fails and says so.
TEST(BootImages, RestoreNeverDeletesARequiredImageForWantOfACopy)
{
    auto appliance = appliance_with(PackageSpec{});
    ASSERT_NE(appliance, nullptr);
    const std::string old_rd = boot_file(*appliance, "rd.gz");
    RunResult installed = run_probe(*appliance, {"mount-boot", "init", "backup", "install", "0", "umount-boot"});
    ASSERT_EQ(probe_result(installed, "install"), "0") << installed.stdout_text;
    remove_host_file(*appliance, std::string(kBackupFolder) + "/zImage");

    RunResult r = run_probe(*appliance, {"mount-boot", "init", "restore", "umount-boot"});

    EXPECT_EQ(probe_lines(r), (std::vector<std::string>{"mount-boot 0", "init 0", "restore -1", "umount-boot 0"}));
    EXPECT_EQ(failed_restores(r), std::vector<std::string>{"[zImage] fail, remove it from vexaboot"});
    EXPECT_EQ(boot_file(*appliance, "zImage"), package_file(*appliance, "zImage"));
    EXPECT_EQ(boot_file(*appliance, "rd.gz"), old_rd);
    expect_boot_device_released(r);
}

// A kept folder holds only what the interrupted run backed up. A package
// that brings the vendor data after one that did not: the partition's
// "vendor" is still the old system's and joins the kept copy, so a restore
// puts it back instead of deleting it, and the partition verifies again.
TEST(BootImages, KeptCopyGainsWhatTheInterruptedRunNeverBackedUp)
{
    auto appliance = appliance_with(package_with_vendor_data());
    ASSERT_NE(appliance, nullptr);
    std::string old_vendor = boot_file(*appliance, "vendor");
    ASSERT_NE(old_vendor, "<absent>");
    const std::string vender = appliance->host_path(std::string(kPackageDir) + "/vender");
    ASSERT_EQ(rename(vender.c_str(), (vender + ".later").c_str()), 0);
    RunResult killed = run_probe(*appliance, {"mount-boot", "init", "backup", "install", "0", "umount-boot"});
    ASSERT_EQ(probe_result(killed, "install"), "0") << killed.stdout_text;
    ASSERT_EQ(rename((vender + ".later").c_str(), vender.c_str()), 0);

    RunResult r = run_probe(*appliance, {"mount-boot", "init", "backup", "install", "0", "restore", "verify",
                                         "umount-boot"});
    EXPECT_EQ(probe_lines(r), (std::vector<std::string>{"mount-boot 0", "init 0", "backup 0", "install 0",
                                                        "restore 0", "verify 0", "umount-boot 0"}));
    EXPECT_EQ(appliance->read_file(std::string(kBackupFolder) + "/vendor").value_or("<absent>"), old_vendor);
    EXPECT_EQ(boot_file(*appliance, "vendor"), old_vendor);
    EXPECT_FALSE(appliance->boot_file("/vender"));
    expect_boot_device_released(r);
}

// The words of the marker's line that begins with `key` ("names=",
// "copies=").
std::vector<std::string> marker_words(const Appliance& a, const std::string& key)
{
    std::vector<std::string> words;
    for (const std::string& line : lines(a.read_file(std::string(kBackupFolder) + "/.backup_of").value_or(""))) {
        if (line.rfind(key, 0) == 0) {
            std::istringstream in(line.substr(key.size()));
            for (std::string word; in >> word;) {
                words.push_back(word);
            }
        }
    }
    return words;
}

// What a kept folder gains is in its marker, so that the run after the next
// interruption does not take it again from a partition that an install has
// changed since: the package's "vender" a second install put there would
// become the old system's, and a restore would keep it. Three runs of a
// package that brings the vendor data after one that did not: killed after
// the install twice, then failing; the restore leaves the partition as it
// was before the first.
TEST(BootImages, NamesAKeptCopyGainedAreMarkedForTheNextRun)
{
    auto appliance = appliance_with(package_with_vendor_data());
    ASSERT_NE(appliance, nullptr);
    const std::optional<ImageTree> before = appliance->boot_tree();
    ASSERT_TRUE(before);
    const std::string vender = appliance->host_path(std::string(kPackageDir) + "/vender");
    ASSERT_EQ(rename(vender.c_str(), (vender + ".later").c_str()), 0);
    const std::vector<std::string> killed_after_install = {"mount-boot", "init", "backup", "install", "0",
                                                           "umount-boot"};
    RunResult first = run_probe(*appliance, killed_after_install);
    ASSERT_EQ(probe_result(first, "install"), "0") << first.stdout_text;
    ASSERT_EQ(rename((vender + ".later").c_str(), vender.c_str()), 0);

    RunResult second = run_probe(*appliance, killed_after_install);
    ASSERT_EQ(probe_result(second, "install"), "0") << second.stdout_text;
    const std::vector<std::string> names = marker_words(*appliance, "names=");
    const std::vector<std::string> copies = marker_words(*appliance, "copies=");
    for (const char* name : {"vendor", "vender"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " is not in the marker's names";
    }
    EXPECT_NE(std::find(copies.begin(), copies.end(), "vendor"), copies.end());
    EXPECT_EQ(std::find(copies.begin(), copies.end(), "vender"), copies.end());

    RunResult third = run_probe(*appliance, {"mount-boot", "init", "backup", "install", "0", "restore", "verify",
                                             "umount-boot"});
    EXPECT_EQ(probe_lines(third), (std::vector<std::string>{"mount-boot 0", "init 0", "backup 0", "install 0",
                                                            "restore 0", "verify 0", "umount-boot 0"}));
    const std::optional<ImageTree> after = appliance->boot_tree();
    ASSERT_TRUE(after);
    EXPECT_EQ(test_support::tree_differences(*after, *before), "") << "against the partition before the first run";
    expect_boot_device_released(third);
}

// In the installation environment the running root is that environment's,
// and the boot partition belongs to the system on the disk. A run on the
// installed system killed after its install, then the package run again
// from the installation environment, whose own version differs from the
// disk's: the folder is that system's copy and is kept, and the failed
// install's rollback brings the system back that the disk last booted.
TEST(BootImages, InstallationEnvironmentKeepsTheCopyOfTheDisksSystem)
{
    auto appliance = appliance_with(PackageSpec{}, sample_profile());
    ASSERT_NE(appliance, nullptr);
    const std::optional<ImageTree> before = appliance->boot_tree();
    ASSERT_TRUE(before);
    RunResult killed = run_probe(*appliance, {"mount-boot", "init", "backup", "install", "0", "umount-boot"});
    ASSERT_EQ(probe_result(killed, "install"), "0") << killed.stdout_text;
    ASSERT_NE(appliance->boot_tree(), before);

    // Started again in the installation environment (the disk's /dev/md0
    // still holds the installed system's VERSION), with a package list that
    // lacks the RAM disk's line, so the install fails after the backup.
    ASSERT_EQ(rmdir(appliance->host_path("/initrd").c_str()), 0);
    const std::string environment_version =
        "majorversion=\"5\"\nminorversion=\"1\"\nbuildphase=\"0\"\nbuildnumber=\"5600\"\nproductversion=\"5.1\"\n";
    ASSERT_TRUE(appliance->write_file("/etc.defaults/VERSION", environment_version));
    const std::string list = std::string(kPackageDir) + "/checksum.vexa";
    std::string without_rd;
    for (const std::string& line : lines(appliance->read_file(list).value_or(""))) {
        if (line.find("rd.gz") == std::string::npos) {
            without_rd += line + "\n";
        }
    }
    ASSERT_TRUE(appliance->write_file(list, without_rd));

    RunResult r = appliance->run(updater_request(kPackageDir));

    EXPECT_TRUE(r.exited(16)) << r.describe();
    std::vector<std::string> messages = messages_without_lines(r);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kKeptLine), 1) << r.describe();
    const std::optional<ImageTree> after = appliance->boot_tree();
    ASSERT_TRUE(after);
    EXPECT_EQ(test_support::tree_differences(*after, *before), "") << "against the partition before the first run";
    expect_boot_device_released(r);
}

// With the leave-list flag the images change and the list stays as it was.
TEST(BootImages, LeaveListFlagKeepsTheListByteForByte)
{
    auto appliance = appliance_with(PackageSpec{});
    ASSERT_NE(appliance, nullptr);
    std::string list = boot_file(*appliance, "checksum.vexa");
    RunResult r = run_probe(*appliance, {"mount-boot", "init", "install", "1", "umount-boot"});
    EXPECT_EQ(probe_lines(r), (std::vector<std::string>{"mount-boot 0", "init 0", "install 0", "umount-boot 0"}));
    EXPECT_EQ(boot_file(*appliance, "checksum.vexa"), list);
    EXPECT_EQ(boot_file(*appliance, "zImage"), package_file(*appliance, "zImage"));
    for (const std::string& m : messages_without_lines(r)) {
        EXPECT_EQ(m.find("grep"), std::string::npos) << m;
    }
    expect_boot_device_released(r);
}

// How the partition's new list is made of the package list's lines.
struct ListCase {
    const char* name;
    std::function<std::string(const std::string&)> edit;  // package list -> package list
    bool emmc;
    int install;
    // The new list, from the package list as edited; unused when the install fails.
    std::function<std::vector<std::string>(const Appliance&)> expected;
    std::string message;  // a message the install must log, or empty
};

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::vector<std::string> lines_for(const Appliance& appliance, std::initializer_list<const char*> names)
{
    std::vector<std::string> out;
    for (const char* name : names) {
        out.push_back(package_line(appliance, name));
    }
    return out;
}

TEST(BootImages, NewListIsMadeOfThePackageLines)
{
    const std::vector<ListCase> cases = {
        {"the images' lines in table order, the loader and archive lines left out",
         [](const std::string& list) { return list; }, false, 0,
         [](const Appliance& a) { return lines_for(a, {"zImage", "rd.gz", "grub_cksum.vexa"}); }, ""},
        {"with eMMC boot the archive's line follows",
         [](const std::string& list) { return list; }, true, 0,
         [](const Appliance& a) { return lines_for(a, {"zImage", "rd.gz", "grub_cksum.vexa", "hda1.tgz"}); }, ""},
        {"a totals line is not carried over",
         [](const std::string& list) { return list + "# Vexacksum 1 2 3\n"; }, false, 0,
         [](const Appliance& a) { return lines_for(a, {"zImage", "rd.gz", "grub_cksum.vexa"}); }, ""},
        {"letter case does not matter",
         [](const std::string& list) { return replace_all(list, " zImage ", " ZIMAGE "); }, false, 0,
         [](const Appliance& a) { return lines_for(a, {"ZIMAGE", "rd.gz", "grub_cksum.vexa"}); }, ""},
        {"a line that names two images is taken for each",
         [](const std::string& list) { return list + "1 2 zImage+rd.gz 3 4\n"; }, false, 0,
         [](const Appliance& a) {
             const std::string both = "1 2 zImage+rd.gz 3 4";
             return std::vector<std::string>{package_line(a, "zImage"), both, package_line(a, "rd.gz"), both,
                                             package_line(a, "grub_cksum.vexa")};
         },
         ""},
        {"an image without a line fails the install",
         [](const std::string& list) { return replace_all(list, "rd.gz", "rdgz"); }, false, -1, nullptr,
         "boot_image_install.cpp: Fail to get checksum. [/bin/grep -i rd.gz checksum.vexa >> /tmp/checksum.vexa.tmp]"},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto appliance = appliance_with(PackageSpec{});
        ASSERT_NE(appliance, nullptr);
        std::string list_path = std::string(kPackageDir) + "/checksum.vexa";
        ASSERT_TRUE(appliance->write_file(list_path, c.edit(package_file(*appliance, "checksum.vexa"))));
        std::vector<std::string> steps = {"mount-boot", "init", "install", "0", "umount-boot"};
        if (c.emmc) {
            steps.insert(steps.begin(), "--emmc");
        }
        RunResult r = run_probe(*appliance, steps);
        EXPECT_EQ(probe_result(r, "install"), std::to_string(c.install));
        if (c.expected) {
            EXPECT_EQ(boot_file(*appliance, "checksum.vexa"), list_text(c.expected(*appliance)));
        }
        if (!c.message.empty()) {
            std::vector<std::string> logged = messages_without_lines(r);
            EXPECT_NE(std::find(logged.begin(), logged.end(), c.message), logged.end()) << r.describe();
        }
        expect_boot_device_released(r);
    }
}

// A required image that cannot be backed up: nothing may be installed, or
// a restore would delete it.
TEST(BootImages, BackupOfARequiredImageThatFails)
{
    ApplianceProfile profile = cycle_profile();
    profile.boot.files.erase(profile.boot.files.begin());  // no zImage on the partition
    auto appliance = appliance_with(PackageSpec{}, profile);
    ASSERT_NE(appliance, nullptr);
    RunResult r = run_probe(*appliance, {"mount-boot", "init", "backup", "umount-boot"});
    EXPECT_EQ(probe_lines(r), (std::vector<std::string>{"mount-boot 0", "init 0", "backup -1", "umount-boot 0"}));
    EXPECT_EQ(messages_without_lines(r),
              std::vector<std::string>{
                  "boot_image_backup.cpp: fail to backup images. cp -f /tmp/bootmnt/zImage '/volume1/vexab@ckup'"});
    expect_boot_device_released(r);
}

// A volume path is outside text: it reaches the shell as one word.
TEST(BootImages, HostileVolumePathStaysOneWord)
{
    // Each payload runs "touch /j" if the path reaches the shell unquoted
    // (the first) or wrapped in quotes without escaping its own (the second).
    for (const std::string volume : {"/volume1/a b;$(touch /j)", "/volume1/a'b;$(touch /j)'"}) {
        SCOPED_TRACE(volume);
        auto appliance = appliance_with(PackageSpec{});
        ASSERT_NE(appliance, nullptr);
        std::string old_zimage = boot_file(*appliance, "zImage");
        RunResult r = run_probe(*appliance, {"--volume", volume, "mount-boot", "init", "backup", "install", "1",
                                             "restore", "umount-boot"});
        EXPECT_EQ(probe_result(r, "backup"), "0");
        EXPECT_EQ(appliance->read_file(volume + "/vexab@ckup/zImage").value_or("<absent>"), old_zimage);
        EXPECT_EQ(boot_file(*appliance, "zImage"), old_zimage);  // restored from there
        EXPECT_FALSE(appliance->exists("/j"));
        expect_boot_device_released(r);
    }
}

// The factory partition's two lists: bit 0 checks the loader directory's,
// a mask above 1 the root's.
TEST(BootImages, FactoryVerificationMasks)
{
    struct Layout {
        FactoryLayout layout;
        const char* product;
        const char* loader_dir;
    };
    for (const Layout& layout : {Layout{FactoryLayout::Grub, "VS2000\n", "/boot/grub"},
                                 Layout{FactoryLayout::Efi, "Tavrenk\n", "/EFI/boot"}}) {
        // which list is broken -> results of masks 0, 1, 2, 3
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"none", "-1 0 0 0"}, {"root", "-1 0 -1 -1"}, {"loader", "-1 -1 0 -1"}};
        for (const auto& [broken, results] : cases) {
            SCOPED_TRACE(std::string(layout.loader_dir) + ", broken list: " + broken);
            ApplianceProfile profile = cycle_profile();
            profile.product_name = layout.product;
            profile.factory = sample_factory_partition(layout.layout, "1");
            if (broken != "none") {
                std::string dir = broken == "root" ? "/" : layout.loader_dir;
                auto& dirs = profile.factory.checksum_dirs;
                dirs.erase(std::find(dirs.begin(), dirs.end(), dir));
                std::string list = dir == "/" ? std::string("/checksum.vexa") : dir + "/checksum.vexa";
                profile.factory.files.push_back({list, "1 2 missing-file 3 4\n", 0644});
            }
            auto appliance = appliance_with(PackageSpec{}, profile);
            ASSERT_NE(appliance, nullptr);
            RunResult r = run_probe(*appliance, {"mount-factory", "factory-verify", "0", "factory-verify", "1",
                                                 "factory-verify", "2", "factory-verify", "3", "umount-factory"});
            std::vector<std::string> out = probe_lines(r);
            ASSERT_EQ(out.size(), 6u) << r.stdout_text;
            std::vector<std::string> results_seen;
            for (size_t i = 1; i < 5; ++i) {
                results_seen.push_back(out[i].substr(out[i].find(' ') + 1));
            }
            std::string got = results_seen[0] + " " + results_seen[1] + " " + results_seen[2] + " " + results_seen[3];
            EXPECT_EQ(got, results);
            expect_boot_device_released(r);
        }
    }
}

}  // namespace
