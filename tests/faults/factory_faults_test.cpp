// Failure table of the factory partition's GRUB update, driven through the
// probe: what each unreadable input makes of the decision, and what a failed
// mount or command leaves on the factory partition.
#include "tests/faults/matrix.h"
#include "tests/support/text.h"

#include <cerrno>
#include <sys/syscall.h>

using namespace applsim;

namespace faults {
namespace {

// Starts from probe_setup and makes "grub-update" the only probe step; probe() replaces the whole
// request, so rows that need the step twice call it again from their inject.
Setup grub_setup()
{
    Setup s = probe_setup();
    s.probe({"grub-update"});
    return s;
}

// The probe prints one line per step, so result(-1, ...) expects the line "grub-update -1"; the
// logged texts must then appear in that order in the syslog.
Expect result(int value, std::vector<std::string> logged)
{
    return {.probe = {"grub-update " + std::to_string(value)}, .logged = std::move(logged)};
}

// The factory partition as the table leaves it when its GRUB_VER was missing:
// the package's file copied there, nothing else.
ImageTree with_package_grub_ver(const Appliance& a, ImageTree old)
{
    // A package without GRUB_VER leaves "<absent>" in the expected tree, which no real copy holds,
    // so check_partition then reports the difference instead of passing.
    old["/GRUB_VER"] = a.read_file(std::string(kPackageDir) + "/GRUB_VER").value_or("<absent>");
    return old;
}

// ... and when the list copy failed after the loader was replaced.
ImageTree with_package_loader(const Appliance& a, ImageTree old)
{
    // Only the loader entry is replaced; every other path keeps its content from the tree read
    // before the run.
    old["/boot/grub/stage2"] = a.read_file(std::string(kPackageDir) + "/stage2").value_or("<absent>");
    return old;
}

// ... and when the update wrote the loader and its list but not GRUB_VER.
ImageTree with_package_loader_and_list(const Appliance& a, ImageTree old)
{
    // Builds on with_package_loader so the loader entry is set the same way in both expectations.
    old = with_package_loader(a, std::move(old));
    std::string list = a.read_file(std::string(kPackageDir) + "/checksum.vexa").value_or("");
    old["/boot/grub/checksum.vexa"] = test_support::checksum_list_line(list, "stage2").value_or("<none>") + "\n";
    return old;
}

// The version file's temporary and its second name for the file it
// replaces are gone after the run, whatever became of the replacement.
void no_names_left_aside(const Appliance& a, const RunResult&, std::vector<std::string>& findings)
{
    // Checked after the run through factory_file, so either name still present on the partition is
    // a finding.
    for (const char* name : {"/GRUB_VER.new", "/GRUB_VER.old"}) {
        if (a.factory_file(name)) {
            // name + 1 skips the leading slash, giving findings such as "GRUB_VER.new was left on
            // the factory partition".
            findings.push_back(std::string(name + 1) + " was left on the factory partition");
        }
    }
}

// Builds the shared expectations first because several rows reuse them, then hands the rows to
// table(), which numbers them from 1 in this order.
std::vector<Row> rows()
{
    Expect grub_ver_copied = result(0, {"GRUB version file /tmp/bootmnt/GRUB_VER does not exist"});
    // Mixed needs an exact expected tree, supplied through factory_mixed; check_partition records
    // a finding when a Mixed expectation has none.
    grub_ver_copied.factory = Content::Mixed;
    grub_ver_copied.mixed_why =
        "the package's GRUB_VER is copied to a factory partition that has none, even when no update follows";
    grub_ver_copied.factory_mixed = with_package_grub_ver;
    // Exit -1 from the step, with cp's exit status 1 carried into the logged text.
    Expect list_copy_fails = result(-1, {"Failed to update checksum, Error[1]"});
    list_copy_fails.factory = Content::Mixed;
    list_copy_fails.mixed_why =
        "the loader is replaced before its list and nothing keeps the old one: a failed list copy leaves the new "
        "loader beside the old list (the stage's next attempt writes both again)";
    list_copy_fails.factory_mixed = with_package_loader;
    Expect loader_not_durable = result(-1, {"Failed to sync /tmp/bootmnt/boot/grub/stage2"});
    // The run must stop at the loader's fsync, before any attempt on the version file, so the
    // GRUB_VER failure text must not appear.
    loader_not_durable.not_logged = {"Failed to update /tmp/bootmnt/GRUB_VER"};
    loader_not_durable.factory = Content::Mixed;
    loader_not_durable.mixed_why =
        "loader and list are written when their fsync fails; GRUB_VER stays old, so the next attempt writes both again";
    loader_not_durable.factory_mixed = with_package_loader_and_list;
    // Two probe lines and two logged failures, because the rows using this expectation run the
    // step twice and their rule fails every process's writes.
    Expect version_not_written = {.probe = {"grub-update 1", "grub-update 1"},
                                  .logged = {"Failed to update /tmp/bootmnt/GRUB_VER",
                                             "Failed to update /tmp/bootmnt/GRUB_VER"}};
    version_not_written.factory = Content::Mixed;
    version_not_written.mixed_why = "the new loader and list are in place; GRUB_VER is still the old one, whole";
    version_not_written.factory_mixed = with_package_loader_and_list;
    version_not_written.also = no_names_left_aside;
    // A copy keeps not_logged, Mixed and the expected tree of loader_not_durable; only the logged
    // line changes, to the failed flush of the grub directory.
    Expect loader_not_flushed = loader_not_durable;
    loader_not_flushed.logged = {"Failed to sync /tmp/bootmnt/boot/grub/"};
    // A single step and a single failure, for rows whose rule fails only one call.
    Expect version_not_flushed = {.probe = {"grub-update 1"}, .logged = {"Failed to update /tmp/bootmnt/GRUB_VER"}};
    version_not_flushed.factory = Content::Mixed;
    version_not_flushed.mixed_why = version_not_written.mixed_why;
    version_not_flushed.factory_mixed = with_package_loader_and_list;
    version_not_flushed.also = no_names_left_aside;
    // The step reports 1 and the factory partition must match the fully installed tree, with no
    // text containing "Failed to update" logged.
    Expect replaced_version_kept = result(1, {});
    replaced_version_kept.not_logged = {"Failed to update"};
    replaced_version_kept.factory = Content::New;
    replaced_version_kept.also = no_names_left_aside;
    // 13 is the table's order in the report; the row names become test names through
    // row_test_name.
    return table(
        13, "factory partition", grub_setup,
        {
            {"loader file missing from the package", "the package has no stage2",
             [](Setup& s) { s.package.files["stage2"] = PackageFile::absent(); },
             result(0, {"GRUB upgrade needed file stage2 does not exist"})},
            {"hardware version unreadable", "no /proc/sys/kernel/vexa_hw_version",
             [](Setup& s) { s.profile.hw_version.reset(); }, result(0, {"Failed to get HW version"})},
            {"exempt model", "hardware version \"QA200+\"",
             [](Setup& s) { s.profile.hw_version = "QA200+"; },
             result(0, {"This model QA200+ needs no factory upgrade"})},
            {"build number unreadable", "/etc.defaults/VERSION without \"buildnumber\"",
             [](Setup& s) { kv_erase(&s.profile.system_version, "buildnumber"); },
             result(0, {"Failed to get build number"})},
            {"first mount fails",
             "another program has /dev/vexaboot1 mounted on /tmp/bootmnt and in use (the second mount fails the "
             "same way, after the old version counted as 9999)",
             [](Setup& s) {
                 // The probe mounts the device itself and holds it busy, so the step's own mount
                 // meets an occupied mount point; idle and raw-umount then release it.
                 s.probe({"raw-mount", "/dev/vexaboot1", "busy", "/tmp/bootmnt", "grub-update", "idle", "raw-umount"});
             },
             {.probe = {"raw-mount 0", "busy 0", "grub-update -1", "idle 0", "raw-umount 0"},
              .logged = {"Failed to mount factory partition", "Failed to mount factory partition"}}},
            {"factory GRUB_VER missing", "the factory partition has no GRUB_VER; the package has one",
             [](Setup& s) { s.profile.factory = sample_factory_partition(FactoryLayout::Grub, ""); }, grub_ver_copied},
            {"package GRUB_VER missing", "neither the factory partition nor the package has GRUB_VER",
             [](Setup& s) {
                 // An empty version string to sample_factory_partition gives a factory partition
                 // without GRUB_VER, as the row's description states.
                 s.profile.factory = sample_factory_partition(FactoryLayout::Grub, "");
                 // With the package file also absent, the run logs three absence messages in order
                 // and the step returns 0.
                 s.package.files["GRUB_VER"] = PackageFile::absent();
             },
             result(0, {"GRUB version file /tmp/bootmnt/GRUB_VER does not exist",
                        "new GRUB version file does not exist", "GRUB version file does not exist"})},
            {"old version unreadable", "the factory partition's GRUB_VER has no GRUB_VERSION",
             [](Setup& s) {
                 // Only the /GRUB_VER entry is rewritten; its new content has a key but no
                 // GRUB_VERSION.
                 for (FileSpec& f : s.profile.factory.files) {
                     if (f.path == "/GRUB_VER") {
                         f.content = "GRUB_OTHER=\"1\"\n";
                     }
                 }
             },
             result(0, {"Failed to get old GRUB version"})},
            {"new version unreadable", "the package's GRUB_VER has no GRUB_VERSION",
             [](Setup& s) { s.package.files["GRUB_VER"] = PackageFile::with("GRUB_OTHER=\"2\"\n"); },
             result(0, {"Failed to get build number"})},
            {"second mount fails", "no /dev/vexaboot1",
             [](Setup& s) { s.profile.factory.present = false; },
             result(-1, {"Failed to mount factory partition", "Failed to mount factory partition"})},
            {"grep of the loader's lines fails", "the package has no checksum.vexa (grep exits 2)",
             [](Setup& s) { s.package.files["checksum.vexa"] = PackageFile::absent(); },
             result(-1, {"Failed to get checksum, Error[2]"})},
            {"loader copy fails", "cp exits 1",
             [](Setup& s) {
                 s.wrap("/bin/cp");
                 s.tool_exits("cp", 1);
             },
             result(-1, {"Failed to update GRUB, Error[1]"})},
            {"list copy fails", "cp fails on its second call (the loader's list)",
             [](Setup& s) {
                 // fail_on_call = 2 lets the first cp, the loader's, succeed and fails the second,
                 // the list's.
                 s.wrap("/bin/cp");
                 StandinBehaviour second;
                 second.fail_on_call = 2;
                 s.tool("cp", second);
             },
             list_copy_fails},
            {"the loader cannot be made durable",
             "fsync() of the new stage2 fails with EIO (known departure: the loader and its list reach the disk "
             "before GRUB_VER may name them)",
             [](Setup& s) { s.answer(fail_call("fsync stage2", {SYS_fsync}, EIO, 1, "/tmp/bootmnt/boot/grub/stage2")); },
             loader_not_durable},
            {"the version file cannot be written",
             "every write to the factory partition's new GRUB_VER fails with ENOSPC "
             "(known departure: the version file is replaced whole, so the old one stays readable and the next "
             "run updates the loader again)",
             [](Setup& s) {
                 // Two steps, so the second run shows whether the first left GRUB_VER.new or
                 // GRUB_VER.old behind.
                 s.probe({"grub-update", "grub-update"});
                 SyscallRule rule = fail_call("write GRUB_VER.new", {SYS_write}, ENOSPC, 0, "/tmp/bootmnt/GRUB_VER.new");
                 // every_process lets the rule reach both grub-update runs, matching the two
                 // logged failures in version_not_written.
                 rule.every_process = true;
                 s.answer(rule);
             },
             version_not_written},
            {"the replaced version file cannot be named aside",
             "every link() of the factory partition's GRUB_VER to GRUB_VER.old fails with EIO (known departure: "
             "the replaced file keeps a name until it is emptied, so no cut leaves data without a name; without "
             "that name nothing is replaced)",
             [](Setup& s) {
                 s.probe({"grub-update", "grub-update"});
                 // Fails the link that gives the replaced GRUB_VER its second name; like the write
                 // rule, it meets both runs.
                 SyscallRule rule = fail_call("link GRUB_VER.old", {SYS_link}, EIO, 0, "/tmp/bootmnt/GRUB_VER.old");
                 rule.every_process = true;
                 s.answer(rule);
             },
             version_not_written},
            {"the replaced version file cannot be emptied",
             "ftruncate() of the factory partition's GRUB_VER.old fails with EIO (known departure: the new "
             "GRUB_VER is in place on the disk by then; the old one's name is removed all the same)",
             [](Setup& s) {
                 // The fourth argument picks the matching call to fail: 1 fails the first
                 // ftruncate of GRUB_VER.old.
                 s.answer(fail_call("ftruncate GRUB_VER.old", {SYS_ftruncate}, EIO, 1, "/tmp/bootmnt/GRUB_VER.old"));
             },
             replaced_version_kept},
            {"the loader cannot be flushed",
             "fsync() of the /dev/vexaboot1 node after the loader's, its list's and their directory's fails with "
             "EIO (known departure: the partition's device cache is flushed before GRUB_VER may name them)",
             [](Setup& s) {
                 // after_call arms the device fsync failure only once stage2 has been fsynced, so
                 // earlier flushes of the node succeed.
                 s.answer(after_call(fail_call("flush factory", {SYS_fsync}, EIO, 1, "/dev/vexaboot1"), {SYS_fsync},
                                     "/tmp/bootmnt/boot/grub/stage2"));
             },
             loader_not_flushed},
            {"a step of the version file's replacement cannot be flushed",
             "the first fsync() of the /dev/vexaboot1 node once GRUB_VER.new is made fails with EIO (known "
             "departure: each step of a whole replacement is flushed before the next)",
             [](Setup& s) {
                 // Armed by the fsync of GRUB_VER.new, so the flush that fails is one between
                 // steps of the version file's replacement.
                 s.answer(after_call(fail_call("flush factory", {SYS_fsync}, EIO, 1, "/dev/vexaboot1"), {SYS_fsync},
                                     "/tmp/bootmnt/GRUB_VER.new"));
             },
             version_not_flushed},
            {"the version file's temporary cannot be made durable while empty",
             "the first fsync() of the factory partition's GRUB_VER.new fails with EIO (known departure: the "
             "temporary is named and durable while empty, before its data)",
             [](Setup& s) {
                 // Count 1 fails the first fsync of the temporary, taken while it is still empty.
                 s.answer(fail_call("fsync empty GRUB_VER.new", {SYS_fsync}, EIO, 1, "/tmp/bootmnt/GRUB_VER.new"));
             },
             version_not_flushed},
            {"the version file's temporary cannot be made durable with its content",
             "the second fsync() of the factory partition's GRUB_VER.new fails with EIO (known departure: "
             "GRUB_VER is replaced whole: written, made durable, renamed)",
             [](Setup& s) {
                 // Count 2 fails the second fsync, taken once the temporary holds its content.
                 s.answer(fail_call("fsync GRUB_VER.new", {SYS_fsync}, EIO, 2, "/tmp/bootmnt/GRUB_VER.new"));
             },
             version_not_flushed},
            {"the replaced version file's second name cannot be made durable",
             "fsync() of the factory partition's root fails with EIO once GRUB_VER.old is linked (known "
             "departure: the replaced file's second name is on the disk before the rename takes the first)",
             [](Setup& s) {
                 // Armed by the link to GRUB_VER.old, so the failing fsync is the one of the
                 // partition's root directory that follows it.
                 s.answer(after_call(fail_call("fsync factory root", {SYS_fsync}, EIO, 1, "/tmp/bootmnt"), {SYS_link},
                                     "/tmp/bootmnt/GRUB_VER.old"));
             },
             version_not_flushed},
        });
}

}  // namespace

FAULT_TABLE(FactoryFaults, rows);

}  // namespace faults
