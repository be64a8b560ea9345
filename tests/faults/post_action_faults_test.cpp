// Failure handling of the migration image backup and the first-boot
// markers: every failure is logged and ends its own step, never the run,
// and "/tmpRoot" is always unmounted.
#include "tests/faults/matrix.h"

#include <cerrno>
#include <sys/syscall.h>

using namespace applsim;

namespace faults {
namespace {

constexpr const char* kFolder = "/tmpRoot/.vexa/patch";
// markers() reads these by position, so their order must stay matched to the want vectors and to
// the indices 0 and 1 used by the marker rows.
const char* const kMarkers[] = {"/volume1/.manutil_install_package", "/volume1/.assistant_install_create_vol",
                                "/volume1/.manutil_volume_size"};

// Every row in this table expects the run to succeed. The row's own lines must appear in order,
// followed by the post-action finish line and the completion line, with code 0 and final stage R.
Expect completes(std::vector<std::string> logged)
{
    logged.push_back("==== Finish updater post-action ====");
    logged.push_back("Congratulations!! The update has been completed!!");
    return {.code = 0, .stage = 'R', .logged = std::move(logged)};
}

// Which first-boot markers are on the volume afterwards.
std::function<void(const Appliance&, const RunResult&, std::vector<std::string>&)> markers(std::vector<bool> want)
{
    // want is captured by copy. Only as many markers as want has entries are checked, so want must
    // not exceed the three entries of kMarkers. For example, {true, false, false} reports
    // ".assistant_install_create_vol written" if that marker exists.
    return [want](const Appliance& a, const RunResult&, std::vector<std::string>& findings) {
        for (size_t i = 0; i < want.size(); ++i) {
            if (a.exists(kMarkers[i]) != want[i]) {
                findings.push_back(std::string(kMarkers[i]) + (want[i] ? " missing" : " written"));
            }
        }
    };
}

void create_volume(Setup& s)
{
    // The marker rows add a createvolume file holding "102400\n" to the package before they turn a
    // marker path into a folder.
    s.package.files["createvolume"] = PackageFile::with("102400\n");
}

std::vector<Row> rows()
{
    Expect first_marker = completes({"create manutil_install_package failed"});
    // The folder placed in the first marker's path counts as existing. The other two markers must
    // be absent, so a failed marker also leaves the later ones unwritten.
    first_marker.also = markers({true, false, false});  // the first is the folder in its way
    Expect second_marker = completes({"create assistant_install_create_vol failed"});
    // Here the first marker is written and the second is the blocking folder. The third must still
    // be missing.
    second_marker.also = markers({true, true, false});
    return table(
        9, "migration backup and markers", noflash_setup,
        {
            {"boot image names cannot be got", "", nullptr, {}, "",
             "the names fail only for arguments that are null or empty, and the backup always passes its own"},
            {"system partition cannot be mounted", "disk model whose /dev/sda1 holds no file system",
             unmountable_disk_model, completes({"fail to mount root partition at /tmpRoot"})},
            {"statfs of the system partition fails", "statfs(\"/tmpRoot\") fails with EIO",
             [](Setup& s) { s.answer(fail_call("statfs", {SYS_statfs}, EIO, 1, "/tmpRoot")); },
             completes({"failed to statfs /tmpRoot", "not enough space for backup vexa image."})},
            {"a file of the set cannot be examined", "\"Tavrenk\" board; the package has no platform.ini",
             [](Setup& s) {
                 s.profile.product_name = "Tavrenk\n";
                 // As the fault text states, this board with an AMI BIOS package has no
                 // platform.ini. Its stat fails, and the whole backup is given up.
                 s.package.bios = PackageBios::ami;
             },
             completes({"can't stat file platform.ini",
                        "fail to backup image files. file(platform.ini), to path(/tmpRoot/.vexa/patch), "
                        "WEXITSTATUS()=1",
                        "fail to back up image to /tmpRoot/.vexa/patch"})},
            {"not enough space (advisory)", "/dev/md0 of 12 MiB, 9.5 MiB of it taken",
             [](Setup& s) {
                 s.package.version.extractsize = "1024";
                 // The partition is 12288 KiB (12 MiB), and the filler takes 9728 × 1024 bytes
                 // (9.5 MiB). At most 2.5 MiB is left against an extract size of "1024".
                 DiskSpec small = sample_system_partition(s.profile, 12288);
                 small.files.push_back({"/filler", std::string(9728 * 1024, 'f'), 0644});
                 // This replaces every disk of the profile with the single small partition.
                 s.profile.disks = {small};
             },
             completes({"not enough space.", "fail to back up image to /tmpRoot/.vexa/patch"})},
            {"backup folder cannot be cleared", "rm exits 1 on its first call (the folder's removal)",
             [](Setup& s) {
                 s.wrap("/bin/rm");
                 StandinBehaviour first;
                 // Only the first rm call fails, which is the folder's removal. The expected lines
                 // show the backup still reports success afterwards.
                 first.fail_on_call = 1;
                 s.tool("rm", first);
             },
             completes({"fail to clear vexa boot folder (/tmpRoot/.vexa/patch). WEXITSTATUS()=1",
                        "successfully backup image for System Migration in path (/tmpRoot/.vexa/patch)."})},
            {"backup folder cannot be created", "/.vexa on the system partition is a regular file",
             [](Setup& s) { s.profile.disks[0].files.push_back({"/.vexa", "not a folder\n", 0644}); },
             completes({"fail to create vexa boot folder (/tmpRoot/.vexa/patch). WEXITSTATUS()=1",
                        "fail to make vexa boot folder (/tmpRoot/.vexa/patch)."})},
            {"an image copy fails", "cp exits 1 on its first call (zImage)",
             [](Setup& s) {
                 s.wrap("/bin/cp");
                 StandinBehaviour first;
                 // Only the first cp call fails, which is zImage. Unlike the failed clear, this
                 // ends the backup with a failure line.
                 first.fail_on_call = 1;
                 s.tool("cp", first);
             },
             completes({"fail to backup image files. file(zImage), to path(/tmpRoot/.vexa/patch), WEXITSTATUS()=1",
                        "fail to back up image to /tmpRoot/.vexa/patch"})},
            {"first marker cannot be created", "createvolume; .manutil_install_package is a folder",
             [](Setup& s) {
                 create_volume(s);
                 // The change runs after the package is written and before the run, so the file
                 // inside makes the marker path a folder. ASSERT_TRUE stops only this lambda.
                 s.then([](Appliance& a) { ASSERT_TRUE(a.write_file(std::string(kMarkers[0]) + "/inside", "")); });
             },
             first_marker},
            {"second marker cannot be created", "createvolume; .assistant_install_create_vol is a folder",
             [](Setup& s) {
                 create_volume(s);
                 s.then([](Appliance& a) { ASSERT_TRUE(a.write_file(std::string(kMarkers[1]) + "/inside", "")); });
             },
             second_marker},
        });
}

}  // namespace

// Defines the PostActionFaults suite with one test instance per row, including the row that is
// reported as impossible.
FAULT_TABLE(PostActionFaults, rows);

}  // namespace faults
