// Failure handling of the BIOS update, driven through the probe: every
// failure of the AMI and the Insyde path returns -1 (the skip rule too), the
// AMI flash is the only step tried again, and the Insyde drivers are always
// unloaded.
#include "tests/faults/matrix.h"

#include "sim/appliance/standin_control.h"

#include <sys/utsname.h>

using namespace applsim;

namespace faults {
namespace {

constexpr const char* kAmi64 = "afulnx_26_64";
constexpr const char* kInsyde = "H2OFFT-Lx64";
constexpr const char* kFileMissing = "Bios upgrade needed file is not exist";
constexpr const char* kIsflDriver = "/lib/modules/isfl_drv_x64.ko";
constexpr const char* kLfddDriver = "/lib/modules/lfdd_drv.ko";

// Another board with an AMI package whose image (206) is one version newer
// than the installed BIOS (205).
Setup ami_setup()
{
    Setup s = probe_setup();
    s.package.bios = PackageBios::ami;
    s.package.bios_rom_id = 206;
    s.tool_control(kAmi64, "old_version", "205");
    s.probe({"bios"});
    return s;
}

// The maker's board with an Insyde package and both drivers in the system.
void insyde(Setup& s)
{
    s.profile.product_name = "Tavrenk\n";
    s.profile.files.push_back({kIsflDriver, standin_module_file("isfl_drv")});
    s.profile.files.push_back({kLfddDriver, standin_module_file("lfdd_drv")});
    s.profile.files.push_back({"/lib/modules/modules.dep", ""});
    s.package.bios = PackageBios::insyde;
    s.tools.erase(kAmi64);
}

Expect fails(std::vector<std::string> logged)
{
    return {.probe = {"bios -1"}, .logged = std::move(logged)};
}

// The Insyde drivers are unloaded whatever happened before.
Expect insyde_fails(std::vector<std::string> logged)
{
    Expect e = fails(std::move(logged));
    e.also = [](const Appliance&, const RunResult& r, std::vector<std::string>& findings) {
        std::vector<std::string> unloaded;
        auto calls = r.calls.find("rmmod");
        if (calls != r.calls.end()) {
            for (const StandinCall& call : calls->second) {
                unloaded.push_back(call.argv.back());
            }
        }
        if (unloaded != std::vector<std::string>{"isfl_drv", "lfdd_drv"}) {
            findings.push_back("drivers unloaded: " + ::testing::PrintToString(unloaded));
        }
    };
    return e;
}

// The AMI tool's fallback row applies to kernels it does not list.
std::string fallback_unreachable()
{
    struct utsname name {};
    uname(&name);
    std::string release = name.release;
    for (const char* listed : {"2.6.32", "3.2.11", "3.10.35"}) {
        if (release.find(listed) != std::string::npos) {
            return "this machine's kernel " + release + " has a driver of its own in the package";
        }
    }
    return "";
}

std::vector<Row> rows()
{
    const std::string no_fallback = fallback_unreachable();
    return table(
        14, "BIOS", ami_setup,
        {
            {"AMI: /dev/mem cannot be created", "/dev is read-only",
             [](Setup& s) { s.profile.dev_read_only = true; }, fails({"fail to mknod /dev/mem, errno=30"})},
            {"AMI: uname fails", "", nullptr, {}, "uname() does not fail"},
            {"AMI: a required file is missing", "the package has no afulnx_26_64",
             [](Setup& s) { s.package.files[kAmi64] = PackageFile::absent(); }, fails({kFileMissing})},
            {"AMI: no driver for this kernel", "no amifldrv_mod64.o, in the package or the system",
             [](Setup& s) { s.package.files["amifldrv_mod64.o"] = PackageFile::absent(); },
             fails({"Bios upgrade needed kernel module is not exist"}), no_fallback},
            {"AMI: the link to the system's driver cannot be made",
             "amifldrv_mod64.o in the package is a folder; the system has amifldrv_mod.o",
             [](Setup& s) {
                 s.profile.files.push_back({"/lib/modules/amifldrv_mod.o", standin_module_file("amifldrv_mod")});
                 s.package.files["amifldrv_mod64.o"] = PackageFile::absent();
                 s.package.files["amifldrv_mod64.o/keep"] = PackageFile::with("");
             },
             fails({"fail to link bios module"}), no_fallback},
            {"AMI: the driver's fixed name cannot be linked", "amifldrv_mod.o in the package is a folder",
             [](Setup& s) { s.package.files["amifldrv_mod.o/keep"] = PackageFile::with(""); },
             fails({"fail to rename bios module"})},
            {"AMI: the installed version cannot be read", "the tool's \"/s\" query exits 1",
             [](Setup& s) { s.tool_control(kAmi64, "system_query_exit", "1"); },
             fails({"failed to get old BIOS version"})},
            {"AMI: an installed 1xx BIOS without bios100.ROM", "installed BIOS 150, no bios100.ROM",
             [](Setup& s) { s.tools[kAmi64].extra = {{"old_version", "150"}}; }, fails({kFileMissing})},
            {"AMI: bios100.ROM cannot replace bios.ROM", "installed BIOS 150; bios.ROM is a folder",
             [](Setup& s) {
                 s.tools[kAmi64].extra = {{"old_version", "150"}};
                 s.package.bios100_rom_id = 151;
                 s.package.files["bios.ROM"] = PackageFile::absent();
                 s.package.files["bios.ROM/keep"] = PackageFile::with("");
             },
             fails({"fail to rename bios image"})},
            {"AMI: the image's version cannot be read", "the tool's \"bios.ROM /u\" query exits 1",
             [](Setup& s) { s.tool_control(kAmi64, "file_query_exit", "1"); },
             fails({"failed to get new BIOS version"})},
            {"AMI: platform families differ", "installed 205, image 301",
             [](Setup& s) { s.package.bios_rom_id = 301; },
             fails({"Platform is not matched, don't upgrade BIOS!! old bios 205, new bios 301"})},
            {"AMI: the skip rule refuses", "installation environment; installed vexacorp_platk_qc3000pe+ build 2378",
             [](Setup& s) {
                 kv_set(&s.profile.vexainfo, "unique", "vexacorp_platk_qc3000pe+");
                 kv_set(&s.profile.system_version, "buildnumber", "2378");
                 s.request.args.insert(s.request.args.begin(), "--network-install");
             },
             fails({"Skip BIOS upgrade, this version will cause Assistant timeout"})},
            {"AMI: the flash fails three times", "every flash exits 1",
             [](Setup& s) { s.tool_control(kAmi64, "flash_exit_codes", "1,1,1"); },
             {.probe = {"bios -1"},
              .logged = {"fail execute afulnx_26_64 bios.ROM"},
              .also =
                  [](const Appliance&, const RunResult& r, std::vector<std::string>& findings) {
                      size_t flashes = 0;
                      auto calls = r.calls.find(kAmi64);
                      if (calls != r.calls.end()) {
                          for (const StandinCall& call : calls->second) {
                              flashes += call.argv.size() > 2 && call.argv[2] == "/p";
                          }
                      }
                      if (flashes != 3) {
                          findings.push_back("flashed " + std::to_string(flashes) + " times, not 3");
                      }
                  }}},
            {"Insyde: uname fails", "", nullptr, {}, "uname() does not fail"},
            {"Insyde: the drivers cannot be copied", "no driver in the system and no /lib/modules to copy them to",
             [](Setup& s) {
                 insyde(s);
                 std::erase_if(s.profile.files, [](const FileSpec& f) { return f.path.rfind("/lib/", 0) == 0; });
             },
             insyde_fails({"driver module copy fail"})},
            {"Insyde: a needed file is missing", "the package has no platform.ini",
             [](Setup& s) {
                 insyde(s);
                 s.package.files["platform.ini"] = PackageFile::absent();
             },
             insyde_fails({kFileMissing})},
            {"Insyde: /dev/mem cannot be created", "/dev is read-only",
             [](Setup& s) {
                 insyde(s);
                 s.profile.dev_read_only = true;
             },
             insyde_fails({"fail to mknod /dev/mem, errno=30"})},
            {"Insyde: /dev/isfl cannot be created", "/dev is read-only; /dev/mem is already there",
             [](Setup& s) {
                 insyde(s);
                 s.profile.dev_read_only = true;
                 s.profile.null_nodes = {"/dev/mem"};
             },
             insyde_fails({"fail to mknod /dev/isfl, errno=30"})},
            {"Insyde: a driver does not load", "insmod exits 1",
             [](Setup& s) {
                 insyde(s);
                 s.tool_exits("insmod", 1);
             },
             insyde_fails({"insert module failed!"})},
            {"Insyde: the flash fails", "H2OFFT-Lx64 exits 1",
             [](Setup& s) {
                 insyde(s);
                 s.tool_exits(kInsyde, 1);
                 s.probe({"bios", "error-code"});
             },
             [] {
                 Expect e = insyde_fails({"./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed!"});
                 e.probe = {"bios -1", "error-code 0x2A00"};
                 return e;
             }()},
        });
}

}  // namespace

FAULT_TABLE(BiosFaults, rows);

}  // namespace faults
