// Failure handling of the version records: every unusable record is refused
// with its reason code and line (the package's missing model silently), and
// the board test never fails.
#include "tests/faults/matrix.h"

using namespace applsim;

namespace faults {
namespace {

// On the running system every record is read before any version is
// compared: the update log names no upgrade and ends with the failure.
Expect refused(int code, std::vector<std::string> logged)
{
    Expect e = refused_by_analysis(code, std::move(logged));
    e.update_log_upgrades = 0;
    return e;
}

std::vector<Row> rows()
{
    Expect silent = refused(9, {});
    // No line of its own: only the start and the run's two failure lines.
    silent.also = [](const Appliance&, const RunResult& r, std::vector<std::string>& findings) {
        for (const SyslogLine& line : r.syslog) {
            const std::string& m = line.message;
            bool frame = m.find("Start of the updater...") != std::string::npos ||
                         m.find("fail to analyze") != std::string::npos ||
                         m.find("Failed to accomplish") != std::string::npos;
            if (!frame) {
                findings.push_back("logged: " + m);
            }
        }
    };
    return table(
        4, "version records", noflash_setup,
        {
            {"installed system's VERSION unusable (6)", "/etc.defaults/VERSION is empty",
             [](Setup& s) { s.file("/etc.defaults/VERSION", ""); },
             refused(6, {"fail to read major version in ///etc.defaults/VERSION"})},
            {"installed system's record fails validation (6)", "installed build number 0",
             [](Setup& s) { kv_set(&s.profile.system_version, "buildnumber", "0"); },
             refused(6, {"bad buildnumber or version of system in [/]: 0, 5, 2"})},
            {"package VERSION missing (7)", "no VERSION in the package",
             [](Setup& s) { s.package.files["VERSION"] = PackageFile::absent(); },
             refused(7, {"the file [/volume1/upd@te/VERSION]"})},
            {"package VERSION key missing (7)", "VERSION without \"vexahdpackimgextractsize\"",
             [](Setup& s) { s.package.version.vexahdpackimgextractsize.reset(); },
             refused(7, {"Fail to get vexahdpack size"})},
            {"package record fails validation (7)", "package build number 0",
             // emplace: GCC 12 misreads the plain assignment, once inlined here, as an
             // overlapping copy (-Wrestrict).
             [](Setup& s) { s.package.version.buildnumber.emplace("0"); },
             refused(7, {"bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 0, 6, 2"})},
            {"installed system's model unreadable (8)", "vexainfo.conf without \"unique\"",
             [](Setup& s) { kv_erase(&s.profile.vexainfo, "unique"); },
             refused(8, {"fail to read company in ///etc.defaults/vexainfo.conf"})},
            {"package's model unreadable (9), silently", "VERSION without \"unique\"",
             [](Setup& s) { s.package.version.unique.reset(); }, silent},
            {"board test: no DMI product name", "no /sys/class/dmi/id/product_name (read as another board)",
             [](Setup& s) { s.profile.product_name.reset(); },
             {.code = 0,
              .stage = 'R',
              .logged = {"File not exist: /sys/class/dmi/id/product_name",
                         "successfully backup image for System Migration in path (/tmpRoot/.vexa/patch).",
                         "Congratulations!! The update has been completed!!"}}},
        });
}

}  // namespace

FAULT_TABLE(VersionRecordsFaults, rows);

}  // namespace faults
