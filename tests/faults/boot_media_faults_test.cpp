// Failure table of the boot media stage in whole runs: each failure's code
// and stage, whether the boot partition is restored in place or rolled back
// by the run, and what stays on the volume. Rows that rewrite the boot
// partition wait through its verification pause (5 seconds per attempt).
#include "tests/faults/matrix.h"

#include "tests/scenario/boot_media.h"

#include <cerrno>
#include <filesystem>

using namespace applsim;

namespace faults {
namespace {

// Builds one expected log line per attempt, suffixed "retry 0" up to "retry count-1". For example,
// retries("failed to verify images", 5) expects retry 0 through retry 4. A count of 1 expects only
// "retry 0", which is why the group rows also put "retry 1" under not_logged. A count of zero or
// less gives an empty list.
std::vector<std::string> retries(const char* text, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(std::string(text) + ", retry " + std::to_string(i));
    }
    return out;
}

// Both lists are taken by value, so the caller's lists stay as they were. The entries of b are
// appended after those of a, keeping the order the log is expected to show.
std::vector<std::string> plus(std::vector<std::string> a, std::vector<std::string> b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string failed(int code)
{
    // This is the last failure line each row expects; its number is the row's code, so failed(21)
    // goes with .code = 21.
    return "Failed to accomplish the update! (errno = " + std::to_string(code) + ")";
}

// Runs that end before the backup, and group updates (which keep none),
// leave "vexab@ckup" as the earlier run left it: nothing of this run's
// boot partition is copied there.
void nothing_backed_up(const Appliance& a, const RunResult&, std::vector<std::string>& findings)
{
    // With the error_code overload, a missing or unlistable folder sets `error` instead of
    // throwing, and the loop then sees no entries. The error is reported on its own rather than
    // compared as an empty listing.
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(a.host_path(kBackupFolder), error)) {
        names.push_back(entry.path().filename());
    }
    // The folder must hold exactly one name, the file the earlier run left. Any extra file makes
    // the vectors differ in size, and so does an empty folder, so either case becomes a finding.
    std::vector<std::string> earlier = {std::filesystem::path(kEarlierBackupFile).filename()};
    if (error) {
        findings.push_back("vexab@ckup cannot be listed: " + error.message());
    } else if (names != earlier) {
        // Each found name is prefixed with a space, so the finding reads "vexab@ckup holds a b,
        // not just ...".
        std::string listed;
        for (const std::string& name : names) {
            listed += " " + name;
        }
        findings.push_back("vexab@ckup holds" + listed + ", not just what the earlier run left");
    }
}

// The boot partition of a group update whose install stopped after zImage:
// nothing backed up, nothing put back.
ImageTree with_new_zimage(const Appliance& a, ImageTree old)
{
    // The tree is keyed by path inside the partition, so replacing this one entry leaves every
    // other file of the old partition as it was.
    old["/zImage"] = scenario::package_file(a, "zImage");
    return old;
}

ImageTree without_i211_tools(const Appliance&, ImageTree old)
{
    // Erasing an absent key changes nothing; the row using this first puts the tools on the boot
    // partition, so here the entry is really removed.
    old.erase("/i211Tools.tgz");
    return old;
}

// The factory partition after a special update that copied the RAM disk and
// the kernel but not the loader configuration, on top of the loader update.
ImageTree special_update_stopped(const Appliance& a, ImageTree old)
{
    // Starts from the factory partition the loader update produces, then overwrites only rd.gz and
    // zImage with the package's copies. Every other entry stays as new_factory_partition made it.
    ImageTree tree = new_factory_partition(a, std::move(old));
    tree["/rd.gz"] = scenario::package_file(a, "rd.gz");
    tree["/zImage"] = scenario::package_file(a, "zImage");
    return tree;
}

std::vector<Row> rows()
{
    // Under -g the install stops on the missing rd.gz checksum with code 16 at 'P'. No "Restoring"
    // line may appear, because nothing is put back. The boot partition must equal the old one with
    // only zImage replaced, and nothing_backed_up checks that the backup folder is untouched.
    Expect install_fails_in_group = {.code = 16,
                                     .stage = 'P',
                                     .logged = {"Fail to get checksum. [*rd.gz*]", "failed to install images",
                                                failed(16)},
                                     .not_logged = {"Restoring"},
                                     .boot = Content::Mixed,
                                     .mixed_why = "a group update keeps no backup, so a failed install is not put "
                                                  "back (the table's \"unless group update\")",
                                     .boot_mixed = with_new_zimage,
                                     .backup_left = true,
                                     .also = nothing_backed_up};
    // The special factory update is attempted five times (retry 0 to 4) before it gives up with
    // code 21. The boot partition is fully new, while the factory partition must match
    // special_update_stopped.
    Expect special_fails = {.code = 21,
                            .stage = 'P',
                            .logged = plus(retries("failed to specially update factory partition", 5),
                                           {"fail to specially upgrade factory partition", failed(21)}),
                            .boot = Content::New,
                            .factory = Content::Mixed,
                            .mixed_why = "the special update keeps no copy of what it replaces: the kernel and RAM "
                                         "disk it copied before the missing loader configuration stay",
                            .factory_mixed = special_update_stopped};
    // Every row starts from flash_setup and is changed by its own lambda. Each row carries a
    // title, the condition it creates and its expected outcome.
    return table(
        12, "boot media stage", flash_setup,
        {
            {"boot partition cannot be opened at the start",
             "no /dev/vexaboot2 (known departure: code 21 at \"P\", never 0); also the run sequence's \"boot media "
             "update ends early\"",
             [](Setup& s) { s.profile.boot.present = false; },
             {.code = 21,
              .stage = 'P',
              .logged = {"==== Start flash update ====", "Failed to mount boot partition", failed(21)},
              .not_logged = {"Congratulations"},
              .backup_left = true,
              .also = nothing_backed_up}},
            {"shell cannot run the removal of i211Tools.tgz",
             "the boot partition holds i211Tools.tgz; the shell runs, but its status is lost (waitpid() fails with "
             "ECHILD once it has ended, as under an ignored SIGCHLD), so system() gives -1 (known departure: code 21 "
             "at \"P\", never 0)",
             [](Setup& s) {
                 // The tools file has to be on the boot partition so that the stage issues its
                 // removal; otherwise no shell would run and the lost status would not come into
                 // play.
                 s.profile.boot.files.push_back({"/i211Tools.tgz", "old tools\n", 0644});
                 // The lost child status is tied to the mounted tools path, so the shell whose
                 // status goes missing is the one removing i211Tools.tgz.
                 s.answer(after_call(lost_child_status(), stat_calls(),
                                     "/tmp/bootmnt/i211Tools.tgz"));
             },
             {.code = 21,
              .stage = 'P',
              .logged = {"Failed to remove file:/tmp/bootmnt/i211Tools.tgz, Err[255]", failed(21)},
              .not_logged = {"The VexaBoot partitions exist."},
              .boot = Content::Mixed,
              .mixed_why = "only the shell's status is taken away, so the shell did remove the old tools; nothing "
                           "else was touched",
              .boot_mixed = without_i211_tools,
              .backup_left = true}},
            {"package directory cannot be entered again (code 3)",
             "chdir() into the package directory found at the start fails with ENOENT when the stage enters it "
             "again (a relative program path no longer can: the path is absolute)",
             [](Setup& s) { s.answer(fail_call("chdir", {SYS_chdir}, ENOENT, 2)); },
             {.code = 3,
              .stage = 'A',
              .logged = {"==== Start flash update ====", "fail to chdir, errno = 2, No such file or directory",
                         failed(3)},
              .backup_left = true}},
            {"package directory cannot be entered again (code 1)",
             "open(\".\") fails with EACCES when the stage enters the package directory again",
             [](Setup& s) { s.answer(fail_call("open(.)", open_calls(), EACCES, 2, ".")); },
             {.code = 1,
              .stage = 'A',
              .logged = {"==== Start flash update ====", "fail to open current directory. errno=13, Permission denied",
                         failed(1)},
              .backup_left = true}},
            {"boot-loader script cannot be started",
             "the package has uboot_do_upd.sh; the shell runs, but its status is lost (waitpid() fails with ECHILD "
             "once it has ended, as under an ignored SIGCHLD), so system() gives -1",
             [](Setup& s) {
                 // The script itself only exits 0, so the -1 from system() comes from the lost
                 // status alone and not from the script's result.
                 s.package.files["uboot_do_upd.sh"] = PackageFile::with("exit 0\n");
                 // The same lost-status answer, tied here to uboot_do_upd.sh, so the boot-loader
                 // check rather than another shell sees -1 and the run ends with code 19.
                 s.answer(after_call(lost_child_status(), stat_calls(), "uboot_do_upd.sh"));
             },
             {.code = 19,
              .stage = 'P',
              .logged = {"VEXARedBootUpdCheckAndApply(*):Execute /bin/sh uboot_do_upd.sh Error",
                         "fail to check if the uboot update is needed", failed(19)},
              .backup_left = true}},
            {"boot partition cannot be opened",
             "another program mounts /dev/vexaboot2 on /tmp/bootmnt once \"P\" 0 is written and keeps it in use; "
             "the package's boot-loader script waits for that (an idle mount is a dead writer's and is cleared)",
             [](Setup& s) {
                 // The script blocks until the companion's mount is in use. The mount is therefore
                 // still held when the stage tries to unlock the boot partition, giving "fail to
                 // unlock boot partition".
                 s.package.files["uboot_do_upd.sh"] = PackageFile::with(scenario::kWaitForMountInUse);
                 // The companion starts once a record beginning "P:0:" is written, matching the
                 // row's "once "P" 0 is written".
                 s.companion(busy_mount_on_record("P:0:"));
             },
             {.code = 21,
              .stage = 'P',
              .logged = {"fail to unlock boot partition", failed(21)},
              .backup_left = true,
              .foreign_mounts = {"/tmp/bootmnt"},
              .also = nothing_backed_up}},
            {"initialise fails",
             "the package lacks rd.gz; also the run sequence's \"boot media update fails, no rollback\"",
             [](Setup& s) { s.package.files["rd.gz"] = PackageFile::absent(); },
             {.code = 19,
              .stage = 'P',
              .logged = {"Lake of rd.gz for upgrade", "fail to initialize patch info", failed(19)},
              .not_logged = {"Restoring"},
              .backup_left = true,
              .also = nothing_backed_up}},
            {"backup fails", "the boot partition has no zImage (known departure: code 15 before anything is installed)",
             [](Setup& s) { s.profile.boot.files.erase(s.profile.boot.files.begin()); },
             {.code = 15,
              .stage = 'P',
              .logged = {"fail to backup images. cp -f /tmp/bootmnt/zImage '/volume1/vexab@ckup'",
                         "failed to backup images", failed(15)},
              .not_logged = {"is being copied"},
              .backup_left = true}},
            {"install fails", "the package list has no line for rd.gz",
             [](Setup& s) { s.package.checksum_names = {"zImage", "grub_cksum.vexa", "stage2", "hda1.tgz"}; },
             {.code = 16,
              .stage = 'P',
              .logged = {"Fail to get checksum. [/bin/grep -i rd.gz checksum.vexa >> /tmp/checksum.vexa.tmp]",
                         "failed to install images", "Restoring [zImage]", failed(16)},
              .backup_left = true}},
            {"install fails in a group update", "-g; the package list has no line for rd.gz",
             [](Setup& s) {
                 // With rd.gz missing from the checksum list, the install fails when fetching its
                 // checksum; -g makes it the group case, which keeps no backup.
                 s.package.checksum_names = {"zImage", "grub_cksum.vexa", "stage2", "hda1.tgz"};
                 s.args({"-g"});
             },
             install_fails_in_group},
            {"reopening for verification fails",
             "another program mounts /dev/vexaboot2 on /tmp/bootmnt during the pause before the verification and "
             "keeps it in use; the pause lasts until it has",
             [](Setup& s) {
                 // This time the companion waits for a record beginning "P:60:", which falls in
                 // the pause before verification, not at the stage's start.
                 s.companion(busy_mount_on_record("P:60:"));
                 // The pause is held until the in-use marker exists, so the partition is certainly
                 // busy when the stage reopens it for verification.
                 s.answer(pause_until_exists("pause", "/tmp/bootmnt.in-use"));
             },
             {.code = 21,
              .stage = 'P',
              .logged = {"fail to unlock boot partition", failed(21)},
              .boot = Content::New,
              .backup_left = true,
              .foreign_mounts = {"/tmp/bootmnt"}}},
            {"verification fails in a group update", "-g; the package's line for zImage has a wrong checksum",
             [](Setup& s) {
                 // One spoiled checksum is enough to fail verification; under -g it is tried once,
                 // and not_logged "retry 1" proves there is no second attempt.
                 spoil_package_checksum(s, "zImage");
                 s.args({"-g"});
             },
             {.code = 21,
              .stage = 'P',
              .logged = plus(retries("failed to verify images", 1), {failed(21)}),
              .not_logged = {"retry 1", "Restoring"},
              .boot = Content::New,
              .backup_left = true,
              .also = nothing_backed_up}},
            {"verification fails 5 times", "the package's line for zImage has a wrong checksum",
             [](Setup& s) { spoil_package_checksum(s, "zImage"); },
             {.code = 21,
              .stage = 'P',
              .logged = plus(retries("failed to verify images", 5), {"Restoring [zImage]", failed(21)})}},
            {"factory verification fails in a group update",
             "-g; installed build 5500; the package's line for stage2 has a wrong checksum",
             [](Setup& s) {
                 // An installed build of 5500 makes the run also update the factory partition, and
                 // spoiling stage2 fails that partition's verification.
                 old_installed_build(s);
                 spoil_package_checksum(s, "stage2");
                 s.args({"-g"});
             },
             {.code = 21,
              .stage = 'P',
              .logged = plus(retries("failed to verify images", 1), {failed(21)}),
              .not_logged = {"retry 1", "Restoring"},
              .boot = Content::New,
              .factory = Content::New,
              .backup_left = true,
              .also = nothing_backed_up}},
            {"factory partition update fails 5 times",
             "installed build 5500; the package's line for stage2 has a wrong checksum",
             [](Setup& s) {
                 // Without -g the factory verification is retried five times, and the run then
                 // restores zImage, so the boot partition is not expected to be new.
                 old_installed_build(s);
                 spoil_package_checksum(s, "stage2");
             },
             {.code = 21,
              .stage = 'P',
              .logged = plus(retries("failed to verify images", 5),
                             {"fail to upgrade factory partition", "Restoring [zImage]", failed(21)}),
              .factory = Content::New}},
            {"special factory update fails", "-g with .update_vexaboot1; the package has no grub.conf",
             [](Setup& s) {
                 // The presence of the empty marker file selects the special factory update.
                 // Removing grub.conf makes that update stop after rd.gz and zImage, which is what
                 // special_update_stopped models.
                 s.package.files[".update_vexaboot1"] = PackageFile::with("");
                 s.package.files["grub.conf"] = PackageFile::absent();
                 s.args({"-g"});
             },
             special_fails},
            {"BIOS update fails",
             "the package carries an AMI BIOS image without its flash tool; also the run sequence's \"boot media "
             "update fails, rollback requested\"",
             [](Setup& s) {
                 // An AMI BIOS image without its flash tool makes the BIOS step fail after the
                 // images are written, and the run restores zImage.
                 s.package.bios = PackageBios::ami;
                 s.package.files[scenario::ami_tool()] = PackageFile::absent();
             },
             {.code = 21,
              .stage = 'P',
              .logged = {"Bios upgrade needed file is not exist", "fail to upgrade BIOS", "Restoring [zImage]",
                         failed(21)},
              .factory = Content::New}},
        });
}

}  // namespace

FAULT_TABLE(BootMediaFaults, rows);

}  // namespace faults
