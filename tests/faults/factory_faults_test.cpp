// Failure table of the factory partition's GRUB update, driven through the
// probe: what each unreadable input makes of the decision, and what a failed
// mount or command leaves on the factory partition.
#include "tests/faults/matrix.h"

using namespace applsim;

namespace faults {
namespace {

Setup grub_setup()
{
    Setup s = probe_setup();
    s.probe({"grub-update"});
    return s;
}

Expect result(int value, std::vector<std::string> logged)
{
    return {.probe = {"grub-update " + std::to_string(value)}, .logged = std::move(logged)};
}

// The factory partition as the table leaves it when its GRUB_VER was missing:
// the package's file copied there, nothing else.
ImageTree with_package_grub_ver(const Appliance& a, ImageTree old)
{
    old["/GRUB_VER"] = a.read_file(std::string(kPackageDir) + "/GRUB_VER").value_or("<absent>");
    return old;
}

// ... and when the list copy failed after the loader was replaced.
ImageTree with_package_loader(const Appliance& a, ImageTree old)
{
    old["/boot/grub/stage2"] = a.read_file(std::string(kPackageDir) + "/stage2").value_or("<absent>");
    return old;
}

std::vector<Row> rows()
{
    Expect grub_ver_copied = result(0, {"GRUB version file /tmp/bootmnt/GRUB_VER does not exist"});
    grub_ver_copied.factory = Content::Mixed;
    grub_ver_copied.mixed_why =
        "the package's GRUB_VER is copied to a factory partition that has none, even when no update follows";
    grub_ver_copied.factory_mixed = with_package_grub_ver;
    Expect list_copy_fails = result(-1, {"Failed to update checksum, Error[1]"});
    list_copy_fails.factory = Content::Mixed;
    list_copy_fails.mixed_why =
        "the loader is replaced before its list and nothing keeps the old one: a failed list copy leaves the new "
        "loader beside the old list (the stage's next attempt writes both again)";
    list_copy_fails.factory_mixed = with_package_loader;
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
                 s.probe({"raw-mount", "/dev/vexaboot1", "busy", "/tmp/bootmnt", "grub-update", "idle", "raw-umount"});
             },
             {.probe = {"raw-mount 0", "busy 0", "grub-update -1", "idle 0", "raw-umount 0"},
              .logged = {"Failed to mount factory partition", "Failed to mount factory partition"}}},
            {"factory GRUB_VER missing", "the factory partition has no GRUB_VER; the package has one",
             [](Setup& s) { s.profile.factory = sample_factory_partition(FactoryLayout::Grub, ""); }, grub_ver_copied},
            {"package GRUB_VER missing", "neither the factory partition nor the package has GRUB_VER",
             [](Setup& s) {
                 s.profile.factory = sample_factory_partition(FactoryLayout::Grub, "");
                 s.package.files["GRUB_VER"] = PackageFile::absent();
             },
             result(0, {"GRUB version file /tmp/bootmnt/GRUB_VER does not exist",
                        "new GRUB version file does not exist", "GRUB version file does not exist"})},
            {"old version unreadable", "the factory partition's GRUB_VER has no GRUB_VERSION",
             [](Setup& s) {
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
                 s.wrap("/bin/cp");
                 StandinBehaviour second;
                 second.fail_on_call = 2;
                 s.tool("cp", second);
             },
             list_copy_fails},
        });
}

}  // namespace

FAULT_TABLE(FactoryFaults, rows);

}  // namespace faults
