// Failure table of the upgrade eligibility analysis: each refusal with its
// code, line and sentence, and the installation environment's checks of the
// volumes and of the system installed on the disk. (The system partition
// that cannot be mounted there is a row of the mount helpers' table.)
#include "tests/faults/matrix.h"

#include <cerrno>
#include <sstream>

using namespace applsim;

namespace faults {
namespace {

Expect refused(int code, std::vector<std::string> logged, std::optional<std::string> sentence = std::nullopt)
{
    return refused_by_analysis(code, std::move(logged), std::move(sentence));
}

// A refusal on the running system: the update log names `upgrades`
// upgrades (one once the versions were compared), its last line the failure.
Expect with_update_log(Expect e, size_t upgrades)
{
    // The number of upgrades the update log must name is set here, and the rest of the expectation
    // is kept.
    e.update_log_upgrades = upgrades;
    return e;
}

// A refusal that goes no further than the analysis: no boot media step
// begins, the package keeps its archive, and the update log holds exactly
// `log` (the versions are compared, and logged, before the models).
Expect untouched_package(Expect e, std::vector<std::string> log)
{
    // No boot media step may begin, so the flash stage's start line must be absent.
    e.not_logged.push_back("==== Start flash update ====");
    e.also = [log](const Appliance& a, const RunResult& r, std::vector<std::string>& findings) {
        // The archive must still be in the package directory after the refusal.
        if (!a.exists(std::string(kPackageDir) + "/hda1.tgz")) {
            findings.push_back("hda1.tgz left the package");
        }
        std::vector<std::string> texts;
        // A missing update log is read as empty, so any expected line then becomes a finding.
        std::istringstream in(r.update_log.value_or(""));
        for (std::string line; std::getline(in, line);) {
            // Each line is cut after its first tab, and a line without a tab is kept whole. For
            // example, "x\tStart of the update..." becomes "Start of the update...".
            texts.push_back(line.substr(line.find('\t') == std::string::npos ? 0 : line.find('\t') + 1));
        }
        // Ordered, exact comparison: an extra, missing or reordered line is a finding.
        if (texts != log) {
            findings.push_back("update log " + ::testing::PrintToString(texts));
        }
    };
    return e;
}

// The installed system on /dev/md0 with its own build number.
void installed_build(Setup& s, const std::string& build)
{
    // The profile is copied so the installed system differs from the running one only in its build
    // number. That copy then becomes the only disk.
    ApplianceProfile installed = s.profile;
    kv_set(&installed.system_version, "buildnumber", build);
    s.profile.disks = {sample_system_partition(installed)};
}

std::vector<Row> rows()
{
    return table(
        5, "eligibility", noflash_setup,
        {
            {"package VERSION unusable", "the package's VERSION is empty",
             [](Setup& s) { s.package.files["VERSION"] = PackageFile::with(""); },
             with_update_log(refused(7, {"the file [/volume1/upd@te/VERSION]"}), 0)},
            {"archive does not fit the system partition", "extract size of 1 GiB for a 256 MiB /dev/md0",
             [](Setup& s) { s.package.version.extractsize = "1048576"; },
             refused(16, {"System Partition is not sufficient. (262144 < 1058816)"},
                     "System volume is insufficient to extract upgrade patch, please backup all files and restore "
                     "to factory default.")},
            {"running system's records unusable", "/etc.defaults/VERSION without \"buildnumber\"",
             [](Setup& s) { kv_erase(&s.profile.system_version, "buildnumber"); },
             with_update_log(refused(6, {"fail to read buildnumber in ///etc.defaults/VERSION"}), 0)},
            {"major version below 2", "running system 1.2",
             [](Setup& s) { running_version(s, "1", "2"); },
             with_update_log(refused(13, {"orgMajorVersion=1, patch version: 6"}), 0)},
            {"running system older than 5.0", "running system 4.2, outside the installation environment",
             [](Setup& s) { running_version(s, "4", "2"); },
             with_update_log(refused(20, {"orgVXMVersion=402"}, "Please upgrade to VXM 4.3 first."), 0)},
            {"build number not newer", "the package has the running system's build number",
             [](Setup& s) { s.package.version.buildnumber = "5644"; },
             refused(10, {"orgBuildNumber = 5644, newBuildNumber=5644"})},
            {"model identifiers differ", "a package for another model; also the run sequence's \"analysis refuses\"",
             [](Setup& s) { s.package.version.unique = "vexacorp_x86_vs3000"; },
             untouched_package(
                 with_update_log(refused(12, {"Org Unique = [vexacorp_x86_vs2000], New Unique=[vexacorp_x86_vs3000]"}),
                                 1),
                 {"Start of the update...", "Upgrade from version 5.2.0.5644 to version 6.2.0.25556",
                  "Failed to accomplish the update! (errno = 12)"})},
            {"volumes too small", "installation environment with /var/packages/Python; /volume1 has 8192 KiB free "
                                  "for package archives of 4096 KiB",
             [](Setup& s) {
                 installation_environment(s);
                 s.profile.python_package = true;
                 s.profile.volumes[0].image_kib = 65536;
                 s.package.version.packageextractsize = "4096";
                 // /volume1 gets 8192 KiB free, which the expected sentence says is below the 9.00
                 // MB the check asks for.
                 s.request.free_kib["/volume1"] = 8192;
             },
             refused(16,
                     {"[CheckPackageSize] Find [1] internal volume, external volume count= [0]",
                      "CheckPackageSize, err=-1"},
                     "Insufficient capacity for update. Please make sure the volume has at least 9.00 MB available.")},
            {"list or enumeration failure in the volume check",
             "installation environment with /var/packages/Python; every open of /proc/mounts fails with EMFILE",
             [](Setup& s) {
                 installation_environment(s);
                 s.profile.python_package = true;
                 // Every open of /proc/mounts fails with EMFILE, so the volume check cannot
                 // enumerate file systems and ends with err=-1.
                 s.answer(fail_call("open /proc/mounts", open_calls(), EMFILE, 0, "/proc/mounts"));
             },
             refused(16, {"Failed to enumerate file system path, errno=*", "CheckPackageSize, err=-1"})},
            {"installed system's version file unreadable", "installation environment; /dev/md0 holds an empty "
                                                           "file system (a fresh disk)",
             [](Setup& s) {
                 installation_environment(s);
                 // With no files on /dev/md0, the installed version cannot be read. The run still
                 // completes with code 0 at stage 'R' rather than being refused.
                 s.profile.disks[0].files.clear();
             },
             {.code = 0,
              .stage = 'R',
              .logged = {"Congratulations!! The update has been completed!!"}}},
            {"installed system newer than the package", "installation environment; the system on /dev/md0 has build "
                                                        "30000, the package 25556",
             [](Setup& s) {
                 installation_environment(s);
                 // The installed build 30000 is above the package's 25556, so the build comparison
                 // refuses with code 10.
                 installed_build(s, "30000");
             },
             refused(10, {"orgBuildNumber = 30000, newBuildNumber=25556"})},
        });
}

}  // namespace

FAULT_TABLE(EligibilityFaults, rows);

}  // namespace faults
