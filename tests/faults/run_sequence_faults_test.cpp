// Failure table of the update run: how each kind of failed stage ends the
// run, whether the boot partition is rolled back and whether the backup
// folder is removed. The boot media failures that ask for a rollback, that
// ask for none and that end the stage early are one run each, in the boot
// media stage's table ("BIOS update fails", "initialise fails", "boot
// partition cannot be opened at the start"); here only the rollback that
// puts the vendor data back under its other name. The analysis' refusal and
// the staging failure with the boot media left alone are the eligibility
// table's "model identifiers differ" and the staging table's "xz fails".
#include "tests/faults/matrix.h"

#include "tests/scenario/scenario.h"

#include <cerrno>
#include <sys/syscall.h>

using namespace applsim;

namespace faults {
namespace {

void failing_xz(Setup& s)
{
    s.wrap("/usr/bin/xz");
    s.tool_exits("xz", 1);
}

std::vector<Row> rows()
{
    return table(
        2, "run sequence", noflash_setup,
        {
            {"boot media update fails, rollback requested, vendor data under its second name",
             "the package carries an AMI BIOS image without its flash tool, and its vendor data as \"vender\" (the "
             "partition's is \"vendor\"; departure noted in the code: both names are backed up and restored)",
             [](Setup& s) {
                 s.package = flash_setup().package;
                 s.package.bios = PackageBios::ami;
                 s.package.files[scenario::ami_tool()] = PackageFile::absent();
                 s.package.files["vender"] = PackageFile{};
             },
             {.code = 21,
              .stage = 'P',
              .logged = {"fail to upgrade BIOS", "Restoring [vendor]",
                         "Copying file [/volume1/vexab@ckup/vendor] as [/tmp/bootmnt/vendor], result[0]",
                         "Removing file [/tmp/bootmnt/vender], result[0]",
                         "Failed to accomplish the update! (errno = 21)"},
              .factory = Content::New}},
            {"staging fails after the boot media update", "xz exits 1 after a complete boot media update",
             [](Setup& s) {
                 s.package = flash_setup().package;
                 failing_xz(s);
             },
             {.code = 26,
              .stage = 'C',
              .logged = {"==== Finish flash update ====", "Fail to move/extract hda1 and packages!!",
                         "Restoring [zImage]", "Failed to accomplish the update! (errno = 26)"},
              .factory = Content::New}},
            {"staging fails, the rollback cannot open the boot partition",
             "xz exits 1 once another program has mounted /dev/vexaboot2 on /tmp/bootmnt (after \"C\" 0 is "
             "written) and keeps it in use",
             [](Setup& s) {
                 s.package = flash_setup().package;
                 failing_xz(s);
                 // xz fails within milliseconds: held until the mount is
                 // there, so the rollback meets it whatever the machine's pace.
                 s.tool_control("xz", "hold_until_exists", "/tmp/bootmnt.in-use");
                 s.companion(busy_mount_on_record("C:0:"));
             },
             {.code = 26,
              .stage = 'C',
              .logged = {"Fail to move/extract hda1 and packages!!", "fail to rollback flash (mount)",
                         "Failed to accomplish the update! (errno = 26)"},
              .boot = Content::New,
              .factory = Content::New,
              .backup_left = true,
              .foreign_mounts = {"/tmp/bootmnt"}}},
            {"staging fails in a group update", "", nullptr, {}, "",
             "-g skips the staging, so no staging failure can follow a group update"},
            {"change back to the saved directory fails", "fchdir() to the start directory fails with EACCES",
             [](Setup& s) { s.answer(fail_call("fchdir", {SYS_fchdir}, EACCES)); },
             {.code = 2,
              .stage = 'R',
              .logged = {"Congratulations!! The update has been completed!!",
                         "Failed to accomplish the update! (errno = 2)"}}},
        });
}

}  // namespace

FAULT_TABLE(RunSequenceFaults, rows);

}  // namespace faults
