// Failure handling of the boot image cycle, driven through the probe in the
// order the boot media stage calls it: a failed install or verification is
// followed by the restore, as the stage does, so the boot partition must end
// byte for byte as it was.
#include "tests/faults/matrix.h"

#include "tests/support/text.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

using namespace applsim;

namespace faults {
namespace {

// The stage's order up to the install, which fails and is put back.
const std::vector<std::string> kInstallRestored = {"mount-boot", "init", "backup", "install", "0", "restore",
                                                   "umount-boot"};

// Builds the expectation for a run that follows kInstallRestored and fails at the install. The
// install's result is passed as text because it is not always -1: an empty system VERSION gives 6
// and a package VERSION without its field gives 7. The "0" argument that follows install in the
// probe is not echoed, so the probe lines list each step with its result only. backup_left is set
// because the restore does not remove the backup folder.
Expect install_restored(const std::string& install, std::vector<std::string> logged)
{
    // What the medium never held and the install never left there (the
    // archive, the program and VERSION) is already as it was: 0.
    return {.probe = {"mount-boot 0", "init 0", "backup 0", "install " + install, "restore 0", "umount-boot 0"},
            .logged = std::move(logged),
            .backup_left = true};
}

// The call of `tool` that failed, by its arguments.
std::function<void(const Appliance&, const RunResult&, std::vector<std::string>&)> failed_call(
    const std::string& tool, std::vector<std::string> argv, int call)
{
    // Returns a check for Expect::also. It looks up what the run recorded for `tool`, takes the
    // call'th call counting from 1, and requires its argv to match exactly. For example,
    // failed_call("cp", argv, 9) compares r.calls["cp"][8].argv. A tool never run, or run fewer
    // than `call` times, is reported the same way as a wrong argv.
    return [=](const Appliance&, const RunResult& r, std::vector<std::string>& findings) {
        auto calls = r.calls.find(tool);
        // The size test comes before the index so that the lookup into the recorded calls stays in
        // range.
        if (calls == r.calls.end() || static_cast<int>(calls->second.size()) < call ||
            calls->second[static_cast<size_t>(call - 1)].argv != argv) {
            // The finding names the expected argv rather than the recorded one, so it reads the
            // same when the call never happened.
            findings.push_back(tool + " call " + std::to_string(call) + " was not " + ::testing::PrintToString(argv));
        }
    };
}

// The expected partition when the restore leaves the installed zImage: the old tree with only
// zImage replaced by the package's copy. If the package has no zImage, "<absent>" goes in, and
// that cannot match any real file content.
ImageTree with_new_zimage(const Appliance& a, ImageTree old)
{
    old["/zImage"] = a.read_file(std::string(kPackageDir) + "/zImage").value_or("<absent>");
    return old;
}

// Neither the marker nor its temporary: no name is left aside either.
void no_backup_marker(const Appliance& a, const RunResult&, std::vector<std::string>& findings)
{
    // The marker is what tells a later run that the folder holds a complete backup, so it must not
    // exist after any failed backup step.
    if (a.exists("/volume1/vexab@ckup/.backup_of")) {
        findings.push_back("the backup folder is marked complete");
    }
    // The temporary is checked separately because a failure between writing it and renaming it
    // would leave only this name behind.
    if (a.exists("/volume1/vexab@ckup/.backup_of.new")) {
        findings.push_back("the marker's temporary is left in the backup folder");
    }
}

// Shared by the two rows whose fsync of the marker's temporary fails. The backup returns -1 and
// logs the EIO text against the marker's final name. Neither the marker nor its temporary may
// remain.
Expect marker_not_written()
{
    return {.probe = {"mount-boot 0", "init 0", "backup -1", "umount-boot 0"},
            .logged = {"fail to write /volume1/vexab@ckup/.backup_of: Input/output error"},
            .backup_left = true,
            .also = no_backup_marker};
}

// The expected partition when zImage was taken from both the partition and the folder: the old
// tree minus that one entry, since nothing can put it back.
ImageTree without_zimage(const Appliance&, ImageTree old)
{
    old.erase("/zImage");
    return old;
}

// Each row gives a name, the fault it sets up, a setup that arms the fault and the probe steps,
// and the expected result. A row that lists only some probe lines and messages has them matched in
// order among others.
std::vector<Row> rows()
{
    // cp is counted over the whole run. Calls 1 to 7 are the backup's and 8 is the install's copy
    // of zImage, so the failing call 9 is rd.gz. The restore's message for rd.gz is the one
    // required here; other restore lines may come before it.
    Expect copy_fails = install_restored("-1", {"fail to install patch.", "Restoring [rd.gz]"});
    // Backup copies seven images (1-7); the install's second copy is rd.gz.
    copy_fails.also = failed_call("cp", {"/bin/cp", "-f", "rd.gz", "/tmp/bootmnt"}, 9);
    // The eleventh cp comes after the install has copied its images. It puts the newly built list
    // from /tmp onto the partition, so the failure is logged as a whole command line, and the list
    // is what gets restored.
    Expect list_copy_fails = install_restored(
        "-1", {"Cmd [/bin/cp -f /tmp/checksum.vexa.tmp /tmp/bootmnt/checksum.vexa] fail, ret = -1 [*",
               "Restoring [checksum.vexa]"});
    // The argv pins down which copy failed, so a change to the call order cannot pass just by
    // failing some other copy.
    list_copy_fails.also =
        failed_call("cp", {"/bin/cp", "-f", "/tmp/checksum.vexa.tmp", "/tmp/bootmnt/checksum.vexa"}, 11);
    // The table is built once; rows() is handed to FAULT_TABLE, which runs each row from
    // probe_setup.
    return table(
        11, "boot image cycle", probe_setup,
        {
            {"initialise: a required image is missing", "the package lacks rd.gz",
             [](Setup& s) {
                 // Without rd.gz, init fails before any backup exists. That is why the row's
                 // Expect has no backup_left.
                 s.package.files["rd.gz"] = PackageFile::absent();
                 // The stage stops after a failed init, so the probe only unmounts.
                 s.probe({"mount-boot", "init", "umount-boot"});
             },
             {.probe = {"mount-boot 0", "init -1", "umount-boot 0"}, .logged = {"Lake of rd.gz for upgrade"}}},
            {"initialise: the package's image cannot be examined", "zImage in the package is a link to itself",
             [](Setup& s) {
                 // The change runs on the built appliance, because the package layout written by
                 // setup cannot express a link.
                 s.then([](Appliance& a) {
                     // host_path maps the appliance path to the real file on the host, where
                     // unlink and symlink act.
                     std::string path = a.host_path(std::string(kPackageDir) + "/zImage");
                     ASSERT_EQ(unlink(path.c_str()), 0);
                     // A link to itself makes stat fail (ELOOP) rather than report a missing file.
                     // That is the "cannot be examined" case, distinct from "absent".
                     ASSERT_EQ(symlink("zImage", path.c_str()), 0);
                 });
                 s.probe({"mount-boot", "init", "umount-boot"});
             },
             {.probe = {"mount-boot 0", "init -1", "umount-boot 0"},
              .logged = {"VEXABootInitPatch(): failed to stat file zImage"}}},
            {"initialise: the partition's copy cannot be examined",
             "the boot partition's \"vender\" is a link to itself (the package has none)",
             [](Setup& s) {
                 // The probe makes the loop itself after mounting. It then replaces it with
                 // nothing before unmounting, so the partition ends as it began even though init
                 // failed.
                 s.probe({"mount-boot", "symlink", "vender", "/tmp/bootmnt/vender", "init", "replace",
                          "/tmp/bootmnt/vender", "none", "umount-boot"});
             },
             {.probe = {"mount-boot 0", "symlink 0", "init -1", "replace 0", "umount-boot 0"},
              .logged = {"Failed to stat file /tmp/bootmnt/vender"}}},
            {"backup: the folder cannot be created", "/volume1/vexab@ckup is a regular file",
             [](Setup& s) {
                 // A regular file at the folder's path makes creating the folder fail. Init has
                 // already passed, so only the backup is affected.
                 s.file("/volume1/vexab@ckup", "a file\n");
                 s.probe({"mount-boot", "init", "backup", "umount-boot"});
             },
             {.probe = {"mount-boot 0", "init 0", "backup -1", "umount-boot 0"},
              .logged = {"fail to create vexab@ckup."},
              .backup_left = true}},
            {"backup: a required image cannot be copied",
             "the boot partition has no zImage (known departure: the backup fails before anything is installed)",
             [](Setup& s) {
                 // Relies on zImage being the first entry of the profile's boot files, as the
                 // row's description states.
                 s.profile.boot.files.erase(s.profile.boot.files.begin());
                 s.probe({"mount-boot", "init", "backup", "umount-boot"});
             },
             {.probe = {"mount-boot 0", "init 0", "backup -1", "umount-boot 0"},
              .logged = {"fail to backup images. cp -f /tmp/bootmnt/zImage '/volume1/vexab@ckup'"},
              .backup_left = true}},
            {"backup: an image the partition holds cannot be copied",
             "cp fails on its seventh call, the copy of checksum.vexa (known departure: any file the partition holds, "
             "not only a required one, fails the backup)",
             [](Setup& s) {
                 s.wrap("/bin/cp");
                 StandinBehaviour seventh;
                 // The seventh call is the last image the backup copies. A failure this late shows
                 // that every held file counts, not only those copied first.
                 seventh.fail_on_call = 7;
                 s.tool("cp", seventh);
                 s.probe({"mount-boot", "init", "backup", "umount-boot"});
             },
             {.probe = {"mount-boot 0", "init 0", "backup -1", "umount-boot 0"},
              .logged = {"fail to backup images. cp -f /tmp/bootmnt/checksum.vexa '/volume1/vexab@ckup'"},
              .backup_left = true}},
            {"backup: the vendor data cannot be copied",
             "the package brings vender; cp fails on its fourth call, the copy of the partition's vendor (its "
             "third, of vender, which the partition does not hold, fails and is no failure)",
             [](Setup& s) {
                 // A default PackageFile makes the package carry vender, which adds a backup copy
                 // the partition cannot satisfy.
                 s.package.files["vender"] = PackageFile{};
                 s.wrap("/bin/cp");
                 StandinBehaviour fourth;
                 fourth.fail_on_call = 4;
                 // With vender added, the third cp is vender's copy and fails because the
                 // partition does not hold it; the fourth is vendor. not_logged confirms the third
                 // failure is passed over quietly.
                 s.tool("cp", fourth);
                 s.probe({"mount-boot", "init", "backup", "umount-boot"});
             },
             {.probe = {"mount-boot 0", "init 0", "backup -1", "umount-boot 0"},
              .logged = {"fail to backup images. cp -f /tmp/bootmnt/vendor '/volume1/vexab@ckup'"},
              .not_logged = {"fail to backup images. cp -f /tmp/bootmnt/vender"},
              .backup_left = true}},
            {"install: the running system's version cannot be read", "/etc.defaults/VERSION is empty",
             [](Setup& s) {
                 // An empty system VERSION is read but yields no info. The install reports 6, not
                 // -1, and the restore still runs.
                 s.file("/etc.defaults/VERSION", "");
                 s.probe(kInstallRestored);
             },
             install_restored("6", {"Failed to get sys (/) info", "Restoring [zImage]"})},
            {"install: the package's version cannot be read", "VERSION without \"vexahdpackimgextractsize\"",
             [](Setup& s) {
                 // Dropping that one key makes the package's VERSION unreadable for the install,
                 // which reports 7.
                 s.package.version.vexahdpackimgextractsize.reset();
                 s.probe(kInstallRestored);
             },
             install_restored("7", {"Failed to get patch (/volume1/upd@te) info", "Restoring [zImage]"})},
            {"install: an image has no checksum line", "the package list has no line for rd.gz",
             [](Setup& s) {
                 // The list keeps three names but not rd.gz, so the grep for rd.gz matches nothing
                 // and the install stops before copying the list.
                 s.package.checksum_names = {"zImage", "grub_cksum.vexa", "hda1.tgz"};
                 s.probe(kInstallRestored);
             },
             install_restored("-1",
                              {"Fail to get checksum. [/bin/grep -i rd.gz checksum.vexa >> /tmp/checksum.vexa.tmp]",
                               "Restoring [zImage]"})},
            {"install: an image copy fails", "cp fails on its ninth call (the install's copy of rd.gz)",
             [](Setup& s) {
                 s.wrap("/bin/cp");
                 StandinBehaviour ninth;
                 ninth.fail_on_call = 9;
                 // The same fault as copy_fails; that Expect also checks, through failed_call,
                 // that call 9 was rd.gz's copy.
                 s.tool("cp", ninth);
                 s.probe(kInstallRestored);
             },
             copy_fails},
            {"install: the new list cannot be copied", "cp fails on its eleventh call (the list)",
             [](Setup& s) {
                 s.wrap("/bin/cp");
                 StandinBehaviour eleventh;
                 eleventh.fail_on_call = 11;
                 // See list_copy_fails; the argv check guards that the eleventh call is the list's
                 // copy.
                 s.tool("cp", eleventh);
                 s.probe(kInstallRestored);
             },
             list_copy_fails},
            {"install: sync fails", "sync exits 1",
             [](Setup& s) {
                 s.wrap("/bin/sync");
                 // A nonzero exit from sync is logged with its code (1), and the install fails as
                 // a whole.
                 s.tool_exits("sync", 1);
                 s.probe(kInstallRestored);
             },
             install_restored("-1", {"Cmd [/bin/sync] fail, ret = 1", "Restoring [zImage]"})},
            {"verify: the partition does not match its list", "the package's line for zImage has a wrong checksum",
             [](Setup& s) {
                 // The install passes, and the mismatch only shows when the verify reads the list
                 // back.
                 spoil_package_checksum(s, "zImage");
                 // This follows the stage's second phase: unmount after the install, mount again
                 // for the verify, restore on its failure. The expected lines start at "install 0"
                 // because earlier lines match in order anyway.
                 s.probe({"mount-boot", "init", "backup", "install", "0", "umount-boot", "mount-boot", "verify",
                          "restore", "umount-boot"});
             },
             {.probe = {"install 0", "verify 14336", "restore 0", "umount-boot 0"},
              .logged = {"VEXABootVerifyPatch(): fail to copy checksum file.", "Restoring [zImage]"},
              .backup_left = true}},
            {"restore: a row fails, the others are restored",
             "the package brings hda1.tgz, which the partition never held; a folder stands in its place when the "
             "restore would delete it",
             [](Setup& s) {
                 // Replacing hda1.tgz with a directory makes the restore's delete of a file the
                 // partition never held fail. The later replace with "none" clears it so the
                 // partition ends as it was. The Expect shows the rows after it are still
                 // restored.
                 s.probe({"mount-boot", "init", "backup", "install", "0", "replace", "/tmp/bootmnt/hda1.tgz", "dir",
                          "restore", "replace", "/tmp/bootmnt/hda1.tgz", "none", "umount-boot"});
             },
             {.probe = {"install 0", "replace 0", "restore -1", "replace 0"},
              .logged = {"Restoring [zImage]", "Restore [hda1.tgz] fail, remove it from vexaboot",
                         "Restoring [checksum.vexa]",
                         "Copying file [/volume1/vexab@ckup/checksum.vexa] as [/tmp/bootmnt/checksum.vexa], result[0]"},
              .backup_left = true}},
            {"backup: a copy cannot be made durable",
             "fsync() of the folder's copy of rd.gz fails with EIO (known departure: the copies reach the disk "
             "before the install overwrites the partition)",
             [](Setup& s) {
                 s.probe({"mount-boot", "init", "backup", "umount-boot"});
                 // Only the first fsync of that one path fails, so the copies made before rd.gz
                 // have already been synced.
                 s.answer(fail_call("fsync rd.gz copy", {SYS_fsync}, EIO, 1, "/volume1/vexab@ckup/rd.gz"));
             },
             {.probe = {"mount-boot 0", "init 0", "backup -1", "umount-boot 0"},
              .logged = {"fail to sync /volume1/vexab@ckup/rd.gz: Input/output error"},
              .backup_left = true,
              .also = no_backup_marker}},
            {"backup: the folder's name cannot be made durable",
             "fsync() of /volume1 fails with EIO after the folder is made (known departure: the folder's name is "
             "on the disk before the copies in it count)",
             [](Setup& s) {
                 s.probe({"mount-boot", "init", "backup", "umount-boot"});
                 // The folder has been created, but its name is not on disk, so the copies in it
                 // must not count and no marker may follow.
                 s.answer(fail_call("fsync volume", {SYS_fsync}, EIO, 1, "/volume1"));
             },
             {.probe = {"mount-boot 0", "init 0", "backup -1", "umount-boot 0"},
              .logged = {"fail to sync /volume1: Input/output error"},
              .backup_left = true,
              .also = no_backup_marker}},
            {"install: an image cannot be made durable",
             "fsync() of the installed rd.gz fails with EIO (known departure: the images reach the disk before the "
             "new list names them)",
             [](Setup& s) {
                 s.probe(kInstallRestored);
                 // The first fsync of the installed rd.gz fails. The install returns -1 and the
                 // restore puts every image back.
                 s.answer(fail_call("fsync rd.gz", {SYS_fsync}, EIO, 1, "/tmp/bootmnt/rd.gz"));
             },
             install_restored("-1", {"fail to sync /tmp/bootmnt/rd.gz", "Restoring [zImage]"})},
            {"restore: a backup copy that cannot be examined",
             "stat() of the folder's zImage fails with EIO during the restore (known departure: only a copy that is "
             "not there counts as missing; nothing is deleted)",
             [](Setup& s) {
                 s.probe(kInstallRestored);
                 // stat_calls() covers the stat family, so whichever variant the restore uses
                 // fails once, on the folder's zImage only.
                 s.answer(fail_call("stat zImage copy", stat_calls(), EIO, 1, "/volume1/vexab@ckup/zImage"));
             },
             {.probe = {"mount-boot 0", "init 0", "backup 0", "install 0", "restore -1", "umount-boot 0"},
              .logged = {"Restoring [zImage]", "Failed to stat file /volume1/vexab@ckup/zImage",
                         "Restore [zImage] fail, remove it from vexaboot", "Restoring [rd.gz]"},
              .not_logged = {"Removing file [/tmp/bootmnt/zImage]"},
              .boot = Content::Mixed,
              .mixed_why = "the restore cannot tell whether zImage has a copy, so it leaves the installed one",
              .boot_mixed = with_new_zimage,
              .backup_left = true}},
            {"restore: a required image in neither place",
             "after the install, zImage is removed from the partition and from the folder (known departure: a "
             "required image that cannot be put back fails the restore)",
             [](Setup& s) {
                 // Both places lose zImage after the install. The restore finds no copy and no
                 // installed file, fails that row and carries on with rd.gz.
                 s.probe({"mount-boot", "init", "backup", "install", "0", "replace", "/tmp/bootmnt/zImage", "none",
                          "replace", "/volume1/vexab@ckup/zImage", "none", "restore", "umount-boot"});
             },
             {.probe = {"install 0", "replace 0", "replace 0", "restore -1", "umount-boot 0"},
              .logged = {"Restoring [zImage]", "no copy of [zImage] and none on vexaboot",
                         "Restore [zImage] fail, remove it from vexaboot", "Restoring [rd.gz]"},
              .boot = Content::Mixed,
              .mixed_why = "the row takes zImage away from both places",
              .boot_mixed = without_zimage,
              .backup_left = true}},
            {"backup: whether the partition holds an image cannot be told",
             "the package brings vender, which the partition lacks; lstat() of it fails with EIO after its copy "
             "failed (known departure: only a file that is not there may go without a copy)",
             [](Setup& s) {
                 s.package.files["vender"] = PackageFile{};
                 s.probe({"mount-boot", "init", "backup", "umount-boot"});
                 // The copy of vender has already failed; the lstat that should tell "not held"
                 // from a real failure then fails too, so the backup is failed.
                 s.answer(fail_call("lstat vender", stat_calls(), EIO, 1, "/tmp/bootmnt/vender"));
             },
             {.probe = {"mount-boot 0", "init 0", "backup -1", "umount-boot 0"},
              .logged = {"fail to backup images. cp -f /tmp/bootmnt/vender '/volume1/vexab@ckup'"},
              .backup_left = true}},
            {"factory verification: no check asked for", "mask 0",
             [](Setup& s) { s.probe({"mount-factory", "factory-verify", "0", "umount-factory"}); },
             {.probe = {"mount-factory 0", "factory-verify -1", "umount-factory 0"},
              .logged = {"VEXAFactoryVerifyPatch(): invalid parameters."}}},
            {"factory verification: the loader's list does not match", "boot/grub/checksum.vexa lists a wrong checksum",
             [](Setup& s) {
                 // The loader's directory is removed from checksum_dirs, so that setup does not
                 // write a correct list there, and a list with a wrong checksum is added by hand.
                 PartitionSpec& factory = s.profile.factory;
                 std::erase(factory.checksum_dirs, "/boot/grub");
                 // A single line names stage2, so the mask-1 check reads a list that cannot match
                 // the file.
                 factory.files.push_back({"/boot/grub/checksum.vexa", "1 2 stage2 3 4\n", 0644});
                 s.probe({"mount-factory", "factory-verify", "1", "umount-factory"});
             },
             {.probe = {"mount-factory 0", "factory-verify -1", "umount-factory 0"},
              .logged = {"VEXAFactoryVerifyPatch(): fail to verify checksum."}}},
            {"backup: the folder cannot be made durable",
             "fsync() of /volume1/vexab@ckup fails with EIO after the copies' (known departure: the copies and "
             "the folder that names them are on the disk before the install)",
             [](Setup& s) {
                 s.probe({"mount-boot", "init", "backup", "umount-boot"});
                 // The copies have been synced. Only the folder's own fsync fails, before anything
                 // is written toward the marker, which not_logged confirms.
                 s.answer(fail_call("fsync folder", {SYS_fsync}, EIO, 1, "/volume1/vexab@ckup"));
             },
             {.probe = {"mount-boot 0", "init 0", "backup -1", "umount-boot 0"},
              .logged = {"fail to sync /volume1/vexab@ckup: Input/output error"},
              .not_logged = {"fail to write"},
              .backup_left = true,
              .also = no_backup_marker}},
            {"backup: the marker's temporary cannot be made durable while empty",
             "the first fsync() of /volume1/vexab@ckup/.backup_of.new fails with EIO (known departure: the "
             "temporary is named and durable while empty, before its data)",
             [](Setup& s) {
                 s.probe({"mount-boot", "init", "backup", "umount-boot"});
                 // Count 1 hits the fsync of the temporary while it is still empty.
                 s.answer(fail_call("fsync empty marker", {SYS_fsync}, EIO, 1, "/volume1/vexab@ckup/.backup_of.new"));
             },
             marker_not_written()},
            {"backup: the marker's temporary cannot be made durable with its content",
             "the second fsync() of /volume1/vexab@ckup/.backup_of.new fails with EIO (known departure: the marker "
             "is written last and durably)",
             [](Setup& s) {
                 s.probe({"mount-boot", "init", "backup", "umount-boot"});
                 // Count 2 skips that empty fsync and fails the one made after the content is
                 // written.
                 s.answer(fail_call("fsync marker", {SYS_fsync}, EIO, 2, "/volume1/vexab@ckup/.backup_of.new"));
             },
             marker_not_written()},
            {"install: the partition's root cannot be made durable",
             "fsync() of /tmp/bootmnt fails with EIO after the installed images' (known departure: the images' "
             "names are on the disk before the new list names them)",
             [](Setup& s) {
                 s.probe(kInstallRestored);
                 // after_call arms the fault only once rd.gz's fsync has run, so the root's first
                 // fsync counted is the one after the installed images.
                 s.answer(after_call(fail_call("fsync boot root", {SYS_fsync}, EIO, 1, "/tmp/bootmnt"), {SYS_fsync},
                                     "/tmp/bootmnt/rd.gz"));
             },
             install_restored("-1", {"fail to sync /tmp/bootmnt", "Restoring [zImage]"})},
            {"install: the images cannot be flushed",
             "fsync() of the /dev/vexaboot2 node after the installed images' fails with EIO (known departure: "
             "the partition's device cache is flushed before the new list names the images)",
             [](Setup& s) {
                 s.probe(kInstallRestored);
                 // Armed in the same way, after rd.gz's fsync. The device flush fails and is
                 // logged with the same text as the root's fsync.
                 s.answer(after_call(fail_call("flush boot", {SYS_fsync}, EIO, 1, "/dev/vexaboot2"), {SYS_fsync},
                                     "/tmp/bootmnt/rd.gz"));
             },
             install_restored("-1", {"fail to sync /tmp/bootmnt", "Restoring [zImage]"})},
        });
}

}  // namespace

// Registers the rows as the BootImagesFaults suite.
FAULT_TABLE(BootImagesFaults, rows);

}  // namespace faults
