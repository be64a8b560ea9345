// Failure handling of the BIOS update, driven through the probe: every
// failure of the AMI and the Insyde path returns -1 (the skip rule too), the
// AMI flash is the only step tried again, and the Insyde drivers are always
// unloaded. The rows the BIOS tests of the probe would repeat live only here,
// checked as whole as there: the probe's lines and the messages exactly, the
// tool's calls, no BIOS installed.
#include "tests/faults/matrix.h"

#include "sim/appliance/standin_control.h"
#include "tests/support/appliance.h"
#include "tests/support/text.h"

#include <cerrno>
#include <sys/syscall.h>
#include <sys/utsname.h>

using namespace applsim;
using test_support::calls_of;

namespace faults {
namespace {

// Key for s.tools and s.tool_control, and the tool whose recorded calls ami_fails compares.
constexpr const char* kAmi64 = "afulnx_26_64";
constexpr const char* kInsyde = "H2OFFT-Lx64";
// Expected by three rows: a missing tool, a missing bios100.ROM and a missing platform.ini.
constexpr const char* kFileMissing = "Bios upgrade needed file is not exist";
constexpr const char* kIsflDriver = "/lib/modules/isfl_drv_x64.ko";
constexpr const char* kLfddDriver = "/lib/modules/lfdd_drv.ko";
// seen_whole treats any file at this path after the run as an installed BIOS, so each row checked
// through it requires its absence.
constexpr const char* kInstalledBios = "/.sim/state/bios.installed";
constexpr const char* kInstalledQuery = "/s";
constexpr const char* kImageQuery = "bios.ROM /u";
constexpr const char* kFlash = "bios.ROM /p /b /n /x";

// Another board with an AMI package whose image (206) is one version newer
// than the installed BIOS (205).
Setup ami_setup()
{
    // Each row's setup lambda runs after this and changes one thing; the platform row, for
    // example, moves only the image to 301 against the same 205.
    Setup s = probe_setup();
    s.package.bios = PackageBios::ami;
    s.package.bios_rom_id = 206;
    s.tool_control(kAmi64, "old_version", "205");
    // The default probe prints only the bios step; rows that also check the /dev/mem node replace
    // the steps through ami_probe.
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
    // Bare expectation: only the bios step's -1 and the given messages; extra lines and tool calls
    // go unchecked unless seen_whole or an also hook is added.
    return {.probe = {"bios -1"}, .logged = std::move(logged)};
}

// A failed BIOS update seen whole: the probe's lines and the messages are
// exactly the listed ones (the matrix finds them in order among others), the
// tool was called exactly so, and no BIOS was installed.
void seen_whole(Expect& e, const std::string& tool, std::vector<std::string> calls)
{
    // The matrix already finds each listed item in order, so equal counts here mean nothing else
    // was printed or logged.
    size_t lines = e.probe.size();
    size_t messages = e.logged.size();
    // An earlier also hook is kept and run first, so seen_whole stacks on the driver checks that
    // insyde_fails installs.
    auto before = e.also;
    e.also = [=](const Appliance& a, const RunResult& r, std::vector<std::string>& findings) {
        if (before) {
            before(a, r, findings);
        }
        std::vector<std::string> printed;
        for (const std::string& line : test_support::lines(r.stdout_text)) {
            // The flash tools write to the same output as the probe.
            for (const char* step : {"bios ", "error-code ", "node "}) {
                if (line.rfind(step, 0) == 0) {
                    printed.push_back(line);
                }
            }
        }
        if (printed.size() != lines) {
            findings.push_back("the probe printed " + ::testing::PrintToString(printed));
        }
        if (r.syslog_messages().size() != messages) {
            findings.push_back("other messages: " + ::testing::PrintToString(r.syslog_messages()));
        }
        // The comparison covers order and count, so a retried flash shows up as repeated kFlash
        // entries.
        if (calls_of(r, tool) != calls) {
            findings.push_back(tool + " called " + ::testing::PrintToString(calls_of(r, tool)));
        }
        if (a.exists(kInstalledBios)) {
            findings.push_back("a BIOS was installed");
        }
    };
}

// The AMI path logs the kernel's release first, and makes /dev/mem before it
// can fail.
Expect ami_fails(std::vector<std::string> logged, std::vector<std::string> calls)
{
    // name is zero-initialised, so a failed uname leaves an empty release instead of garbage in
    // the expected message.
    struct utsname name {};
    uname(&name);
    logged.insert(logged.begin(), std::string("Kernel Version: ") + name.release + "\n");
    // The two lines follow ami_probe's step order: the bios result, then the node step's report
    // for /dev/mem.
    Expect e = {.probe = {"bios -1", "node c 640 1 1"}, .logged = std::move(logged)};
    seen_whole(e, kAmi64, std::move(calls));
    return e;
}

void ami_probe(Setup& s)
{
    // "node" takes "/dev/mem" as its argument, giving one node line after the bios line.
    s.probe({"bios", "node", "/dev/mem"});
}

// The Insyde drivers are unloaded whatever happened before.
Expect insyde_fails(std::vector<std::string> logged)
{
    Expect e = fails(std::move(logged));
    e.also = [](const Appliance& a, const RunResult& r, std::vector<std::string>& findings) {
        std::vector<std::string> unloaded;
        // A run with no rmmod call leaves unloaded empty, which fails the exact two-driver
        // comparison below.
        auto calls = r.calls.find("rmmod");
        if (calls != r.calls.end()) {
            for (const StandinCall& call : calls->second) {
                // The module name is the last argv entry of each call, so the comparison also
                // checks unload order.
                unloaded.push_back(call.argv.back());
            }
        }
        if (unloaded != std::vector<std::string>{"isfl_drv", "lfdd_drv"}) {
            findings.push_back("drivers unloaded: " + ::testing::PrintToString(unloaded));
        }
        // Apart from the rmmod calls, the simulated root must show no module still loaded.
        if (!standin_loaded_modules(a.root()).empty()) {
            findings.push_back("drivers left loaded");
        }
    };
    return e;
}

// An Insyde failure seen whole: the error code and whether the nodes were
// made, the messages exactly, and the drivers loaded in this order.
Expect insyde_fails(std::vector<std::string> logged, const char* error_code, bool nodes_made,
                    std::vector<std::string> loaded)
{
    Expect e = insyde_fails(std::move(logged));
    // Rows that stop before the nodes are made expect "node none" for both node steps instead of
    // the two created nodes.
    const char* none = "node none";
    e.probe = {"bios -1", std::string("error-code ") + error_code, nodes_made ? "node c 640 1 1" : none,
               nodes_made ? "node c 640 100 0" : none};
    // Here the compared tool is insmod, so loaded lists driver paths in load order, and an empty
    // list means insmod never ran.
    seen_whole(e, "insmod", std::move(loaded));
    return e;
}

void insyde_probe(Setup& s)
{
    // Two node steps follow error-code, giving the four probe lines insyde_fails builds: bios,
    // error-code, then /dev/mem and /dev/isfl.
    s.probe({"bios", "error-code", "node", "/dev/mem", "node", "/dev/isfl"});
}

// The AMI tool's fallback row applies to kernels it does not list.
std::string fallback_unreachable()
{
    // A non-empty result names the host kernel; the two rows that rely on the tool's fallback
    // carry it as their last field.
    struct utsname name {};
    uname(&name);
    std::string release = name.release;
    // Matching is by substring, so a release such as "3.10.35-custom" also counts as listed.
    for (const char* listed : {"2.6.32", "3.2.11", "3.10.35"}) {
        if (release.find(listed) != std::string::npos) {
            return "this machine's kernel " + release + " has a driver of its own in the package";
        }
    }
    return "";
}

std::vector<Row> rows()
{
    // Computed once, so both fallback rows share the same host-dependent string.
    const std::string no_fallback = fallback_unreachable();
    // Every row below starts from ami_setup, so the kInsyde rows first call insyde to switch the
    // board and package.
    return table(
        14, "BIOS", ami_setup,
        {
            {"AMI: /dev/mem cannot be created", "/dev is read-only",
             [](Setup& s) { s.profile.dev_read_only = true; }, fails({"fail to mknod /dev/mem, errno=30"})},
            {"AMI: uname fails", "uname() fails with EFAULT",
             [](Setup& s) { s.answer(fail_call("uname", {SYS_uname}, EFAULT)); },
             fails({"fail to get architecture type"})},
            {"AMI: a required file is missing", "the package has no afulnx_26_64",
             [](Setup& s) {
                 // PackageFile::absent removes the tool from the package; ami_probe adds the node
                 // step so the /dev/mem line that ami_fails expects is printed.
                 s.package.files[kAmi64] = PackageFile::absent();
                 ami_probe(s);
             },
             ami_fails({kFileMissing}, {})},
            {"AMI: no driver for this kernel", "no amifldrv_mod64.o, in the package or the system",
             [](Setup& s) {
                 s.package.files["amifldrv_mod64.o"] = PackageFile::absent();
                 ami_probe(s);
             },
             ami_fails({"Bios upgrade needed kernel module is not exist"}, {}), no_fallback},
            {"AMI: the link to the system's driver cannot be made",
             "amifldrv_mod64.o in the package is a folder; the system has amifldrv_mod.o",
             [](Setup& s) {
                 s.profile.files.push_back({"/lib/modules/amifldrv_mod.o", standin_module_file("amifldrv_mod")});
                 s.package.files["amifldrv_mod64.o"] = PackageFile::absent();
                 // A file under amifldrv_mod64.o/ makes that name a directory in the package;
                 // bios.ROM is turned into a folder the same way further down.
                 s.package.files["amifldrv_mod64.o/keep"] = PackageFile::with("");
             },
             fails({"fail to link bios module"}), no_fallback},
            {"AMI: the driver's fixed name cannot be linked", "amifldrv_mod.o in the package is a folder",
             [](Setup& s) { s.package.files["amifldrv_mod.o/keep"] = PackageFile::with(""); },
             fails({"fail to rename bios module"})},
            {"AMI: the installed version cannot be read", "the tool's \"/s\" query exits 1",
             [](Setup& s) {
                 s.tool_control(kAmi64, "system_query_exit", "1");
                 ami_probe(s);
             },
             ami_fails({"failed to get old BIOS version"}, {kInstalledQuery})},
            {"AMI: an installed 1xx BIOS without bios100.ROM", "installed BIOS 150, no bios100.ROM",
             [](Setup& s) {
                 // extra is assigned whole here, setting the installed version to 150 in place of
                 // ami_setup's 205.
                 s.tools[kAmi64].extra = {{"old_version", "150"}};
                 ami_probe(s);
             },
             ami_fails({kFileMissing}, {kInstalledQuery})},
            {"AMI: bios100.ROM cannot replace bios.ROM", "installed BIOS 150; bios.ROM is a folder",
             [](Setup& s) {
                 s.tools[kAmi64].extra = {{"old_version", "150"}};
                 // A bios100.ROM with id 151 is placed in the package beside the folder-shaped
                 // bios.ROM.
                 s.package.bios100_rom_id = 151;
                 s.package.files["bios.ROM"] = PackageFile::absent();
                 s.package.files["bios.ROM/keep"] = PackageFile::with("");
             },
             fails({"fail to rename bios image"})},
            {"AMI: the copy of bios100.ROM cannot be made durable",
             "installed BIOS 150; the second fsync() of the package's bios.ROM.new (with its content) fails with EIO "
             "(known departure: bios100.ROM is copied over bios.ROM whole)",
             [](Setup& s) {
                 s.tools[kAmi64].extra = {{"old_version", "150"}};
                 s.package.bios100_rom_id = 151;
                 // Only the second fsync of that one path fails, the trailing argument limiting
                 // the match to the package's bios.ROM.new.
                 s.answer(fail_call("fsync bios.ROM.new", {SYS_fsync}, EIO, 2,
                                    std::string(kPackageDir) + "/bios.ROM.new"));
             },
             [] {
                 Expect e = fails({"fail to rename bios image"});
                 e.also = [](const Appliance& a, const RunResult&, std::vector<std::string>& findings) {
                     const std::string dir = std::string(kPackageDir) + "/";
                     // After the failed replacement the package must be as before: bios.ROM
                     // differs from bios100.ROM and neither temporary name remains.
                     if (a.read_file(dir + "bios.ROM") == a.read_file(dir + "bios100.ROM")) {
                         findings.push_back("bios.ROM was replaced by bios100.ROM");
                     }
                     for (const char* name : {"bios.ROM.new", "bios.ROM.old"}) {
                         if (a.exists(dir + name)) {
                             findings.push_back(std::string(name) + " was left in the package");
                         }
                     }
                 };
                 return e;
             }()},
            {"AMI: the image's version cannot be read", "the tool's \"bios.ROM /u\" query exits 1",
             [](Setup& s) {
                 s.tool_control(kAmi64, "file_query_exit", "1");
                 ami_probe(s);
             },
             ami_fails({"failed to get new BIOS version"}, {kInstalledQuery, kImageQuery})},
            {"AMI: platform families differ", "installed 205, image 301",
             [](Setup& s) {
                 s.package.bios_rom_id = 301;
                 ami_probe(s);
             },
             ami_fails({"Platform is not matched, don't upgrade BIOS!! old bios 205, new bios 301"},
                       {kInstalledQuery, kImageQuery})},
            {"AMI: the skip rule refuses", "installation environment; installed vexacorp_platk_qc3000pe+ build 2378",
             [](Setup& s) {
                 // kv_set writes the two keys into the board profile; together with
                 // --network-install they make up the refusal case.
                 kv_set(&s.profile.vexainfo, "unique", "vexacorp_platk_qc3000pe+");
                 kv_set(&s.profile.system_version, "buildnumber", "2378");
                 ami_probe(s);
                 // Done after ami_probe, which sets the step list, so the flag is placed ahead of
                 // the steps.
                 s.request.args.insert(s.request.args.begin(), "--network-install");
             },
             ami_fails({"Skip BIOS upgrade, this version will cause Assistant timeout"},
                       {kInstalledQuery, kImageQuery})},
            {"AMI: the flash fails three times", "every flash exits 1",
             [](Setup& s) {
                 // One exit code per attempt; the expected calls show the two queries, then kFlash
                 // three times.
                 s.tool_control(kAmi64, "flash_exit_codes", "1,1,1");
                 ami_probe(s);
             },
             ami_fails({"fail execute afulnx_26_64 bios.ROM"},
                       {kInstalledQuery, kImageQuery, kFlash, kFlash, kFlash})},
            {"Insyde: uname fails", "uname() fails with EFAULT",
             [](Setup& s) {
                 insyde(s);
                 s.answer(fail_call("uname", {SYS_uname}, EFAULT));
             },
             insyde_fails({"fail to get architecture type"})},
            {"Insyde: the drivers cannot be copied", "no driver in the system and no /lib/modules to copy them to",
             [](Setup& s) {
                 insyde(s);
                 // Removing every /lib/ entry drops both drivers and the modules.dep that insyde
                 // added, so there is neither a driver to copy nor a place to copy it to.
                 std::erase_if(s.profile.files, [](const FileSpec& f) { return f.path.rfind("/lib/", 0) == 0; });
                 insyde_probe(s);
             },
             insyde_fails({"Can't find correct isfl and lfdd driver, insert current isfl and lfdd",
                           "driver module copy fail"},
                          "0x0000", false, {})},
            {"Insyde: a needed file is missing", "the package has no platform.ini",
             [](Setup& s) {
                 insyde(s);
                 s.package.files["platform.ini"] = PackageFile::absent();
                 insyde_probe(s);
             },
             insyde_fails({kFileMissing}, "0x0000", false, {})},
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
                 // With /dev/mem already present, the read-only /dev blocks only the /dev/isfl
                 // node, so only that message is expected.
                 s.profile.null_nodes = {"/dev/mem"};
             },
             insyde_fails({"fail to mknod /dev/isfl, errno=30"})},
            {"Insyde: a driver does not load", "insmod exits 1",
             [](Setup& s) {
                 insyde(s);
                 // insmod fails on its first call, so only kIsflDriver appears in the load list,
                 // while both drivers are still expected to be unloaded.
                 s.tool_exits("insmod", 1);
                 insyde_probe(s);
             },
             insyde_fails({"insert module failed!"}, "0x0000", true, {kIsflDriver})},
            {"Insyde: the flash fails", "H2OFFT-Lx64 exits 1",
             [](Setup& s) {
                 insyde(s);
                 // Both drivers load and both nodes are made before the flash tool exits 1, and
                 // the expected error code is 0x2A00 instead of the 0x0000 of earlier rows.
                 s.tool_exits(kInsyde, 1);
                 insyde_probe(s);
             },
             insyde_fails({"./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed!"}, "0x2A00", true,
                          {kIsflDriver, kLfddDriver})},
        });
}

}  // namespace

FAULT_TABLE(BiosFaults, rows);

}  // namespace faults
