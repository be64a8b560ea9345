// Failure handling of the mount and command helpers: reported by result and
// log line only, without retries and without undoing what they did. (A
// command that exits non-zero is the staging table's failed move of
// hda1.tgz.)
#include "tests/faults/matrix.h"

#include <sys/stat.h>

using namespace applsim;

namespace faults {
namespace {

// The rows marked "UBI model, -d" start from this setup: the installation environment, the
// support_ubifs_volume key set to "yes", and the updater called with -d on the package directory.
void ubi_disk_version_mode(Setup& s)
{
    installation_environment(s);
    kv_set(&s.profile.vexainfo, "support_ubifs_volume", "yes");
    // Setup::args replaces the request's whole argument list, so the default arguments of
    // updater_request are gone and only these two remain.
    s.args({"-d", kPackageDir});
}

// The mount point the failed mount made stays: nothing is undone.
void mount_point_stays(const Appliance& a, const RunResult&, std::vector<std::string>& findings)
{
    // The check runs on the host side through host_path. A missing /tmpRoot and a /tmpRoot that is
    // not a directory give the same single finding.
    struct stat st {};
    if (stat(a.host_path("/tmpRoot").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        findings.push_back("/tmpRoot is not left as a directory");
    }
}

std::vector<Row> rows()
{
    // Table 7 in the report. Its rows are numbered in the order listed here, and each row starts
    // from noflash_setup before its own injection.
    return table(
        7, "mount helpers", noflash_setup,
        {
            {"shell cannot be started",
             "the shell runs, but its status is lost (waitpid() fails with ECHILD once it has ended, as under an "
             "ignored SIGCHLD), so system() gives -1, for the move of hda1.tgz (announced sizes 0)",
             [](Setup& s) {
                 // All four announced extract sizes are "0", as the row's fault text states.
                 announce_sizes(s, "0", "0", "0", "0");
                 // The lost child status is tied through after_call to the stat calls on hda1.tgz.
                 // The expected "ret = -1" is therefore logged for the move of that file.
                 s.answer(after_call(lost_child_status(), stat_calls(),
                                     std::string(kPackageDir) + "/hda1.tgz"));
             },
             {.code = 26,
              .stage = 'C',
              .logged = {"UPDTExecute(): failed to execute cmd=[/bin/mv -f '/volume1/upd@te'/hda1.tgz "
                         "'/volume1'/VexaUpgrade.tar.gz], ret = -1",
                         "Fail to move/extract hda1 and packages!!"}}},
            {"volume mount: mount point cannot be made", "UBI model, -d: /tmpRoot is a regular file",
             [](Setup& s) {
                 ubi_disk_version_mode(s);
                 // An empty regular file sits where the mount point would be created. The expected
                 // log then reports the failed directory first, and no "Fail to mount volume" line
                 // may appear.
                 s.file("/tmpRoot", "");
             },
             {.code = 5,
              .record = "A:0",
              .logged = {"Fail to make directory [/tmpRoot]", "Fail to mount ubifs root on [/tmpRoot]"},
              .not_logged = {"Fail to mount volume"},
              .backup_left = true}},
            {"volume mount fails", "UBI model, -d: no UBI volume to mount",
             ubi_disk_version_mode,
             {.code = 5,
              .record = "A:0",
              .logged = {"Fail to mount volume [ubi0:rootfs] on [/tmpRoot]", "Fail to mount ubifs root on [/tmpRoot]"},
              .backup_left = true,
              .also = mount_point_stays}},
            {"system partition mount: mount point cannot be made",
             "installation environment: /tmpRoot is a regular file",
             [](Setup& s) {
                 installation_environment(s);
                 s.file("/tmpRoot", "");
             },
             {.code = 5,
              .stage = 'A',
              .logged = {"fail to make directory :/tmpRoot", "fail to mount root partition at /tmpRoot"},
              .not_logged = {"mount root partition failed"},
              .backup_left = true}},
            {"system partition mount fails, its unmount fails silently",
             "installation environment: /dev/md0 holds no file system",
             [](Setup& s) {
                 installation_environment(s);
                 // Marking disk 0 unformatted and dropping its files leaves /dev/md0 with no file
                 // system, so the mount of the root partition fails.
                 s.profile.disks[0].format = ImageFormat::Unformatted;
                 s.profile.disks[0].files.clear();
                 // umount is wrapped so that its calls appear in r.calls, which the row's extra
                 // check counts.
                 s.wrap("/bin/umount");
             },
             {.code = 5,
              .stage = 'A',
              .logged = {"mount root partition failed. devPath=/dev/md0, path=/tmpRoot",
                         "fail to mount root partition at /tmpRoot", "fail to analyze, error = 5, *",
                         "Failed to accomplish the update! (errno = 5)"},
              .not_logged = {"umount"},
              .backup_left = true,
              .also =
                  [](const Appliance& a, const RunResult& r, std::vector<std::string>& findings) {
                      mount_point_stays(a, r, findings);
                      // The forced unmount ran, failed, and said nothing.
                      auto calls = r.calls.find("umount");
                      // A missing "umount" entry, no call, or more than one call all fail.
                      // not_logged = {"umount"} separately requires that the failed unmount wrote
                      // no log line.
                      if (calls == r.calls.end() || calls->second.size() != 1) {
                          findings.push_back("the unmount of /tmpRoot was not tried once");
                      }
                  }}},
        });
}

}  // namespace

// Defines the MountHelpersFaults suite with one test instance per row returned by rows().
FAULT_TABLE(MountHelpersFaults, rows);

}  // namespace faults
