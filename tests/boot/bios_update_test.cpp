// The BIOS update inside the appliance, through the probe: the vendor tools'
// stand-ins, insmod/rmmod and get_key_value run for real in the package
// directory, and the kernel uname reports is this machine's.
#include "tests/boot/probe.h"

#include "sim/appliance/appliance_profile.h"
#include "sim/package/package_builder.h"
#include "sim/appliance/standin_control.h"

#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sys/utsname.h>
#include <unistd.h>

using namespace applsim;
using namespace boot_test;
using test_support::calls_of;
using test_support::make_appliance;

namespace {

constexpr const char* kAmi64 = "afulnx_26_64";
constexpr const char* kInsyde = "H2OFFT-Lx64";

// The tool's calls, as the arguments after the tool name.
constexpr const char* kInstalledQuery = "/s";
constexpr const char* kImageQuery = "bios.ROM /u";
constexpr const char* kFlash = "bios.ROM /p /b /n /x";

constexpr const char* kMemNode = "node c 640 1 1";
constexpr const char* kIsflNode = "node c 640 100 0";
constexpr const char* kNoNode = "node none";

constexpr const char* kFinished = "BIOS upgrade finished!";
constexpr const char* kFileMissing = "Bios upgrade needed file is not exist";
constexpr const char* kSkipped = "Skip BIOS upgrade, this version will cause Assistant timeout";
constexpr const char* kInsydeFailed = "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed!";
constexpr const char* kGenericDrivers = "Can't find correct isfl and lfdd driver, insert current isfl and lfdd";

const std::string kIsflDriver = "/lib/modules/isfl_drv_x64.ko";
const std::string kLfddDriver = "/lib/modules/lfdd_drv.ko";

// What one BIOS run starts from.
struct BiosSetup {
    ApplianceProfile profile;
    PackageSpec pkg;
    std::map<std::string, StandinBehaviour> tools;
    bool network_install = false;
    bool linux32 = false;

    void control(const std::string& tool, const std::string& key, const std::string& value)
    {
        tools[tool].extra.emplace_back(key, value);
    }
};

// Another board's appliance with an AMI package whose image (206) is one
// version newer than the installed BIOS (205).
BiosSetup ami_setup()
{
    BiosSetup s;
    s.profile = sample_profile();
    s.profile.disks.clear();
    s.pkg.bios = PackageBios::ami;
    s.pkg.bios_rom_id = 206;
    s.control(kAmi64, "old_version", "205");
    return s;
}

// A maker's board with an Insyde package and both drivers already in the
// system's module directory.
BiosSetup insyde_setup()
{
    BiosSetup s;
    s.profile = sample_profile();
    s.profile.disks.clear();
    s.profile.product_name = "Tavrenk\n";
    s.profile.files.push_back({kIsflDriver, standin_module_file("isfl_drv")});
    s.profile.files.push_back({kLfddDriver, standin_module_file("lfdd_drv")});
    s.pkg.bios = PackageBios::insyde;
    return s;
}

void drop_system_drivers(BiosSetup& s)
{
    std::erase_if(s.profile.files, [](const FileSpec& f) { return f.path == kIsflDriver || f.path == kLfddDriver; });
}

struct BiosRun {
    std::unique_ptr<Appliance> appliance;
    RunResult result;
};

BiosRun run_bios(const BiosSetup& s, const std::vector<std::string>& steps)
{
    BiosRun run;
    run.appliance = make_appliance(s.profile);
    if (!run.appliance) {
        return run;
    }
    std::string error;
    EXPECT_TRUE(write_package(run.appliance->host_path(kPackageDir), s.pkg, &error)) << error;
    for (const auto& [tool, behaviour] : s.tools) {
        EXPECT_TRUE(run.appliance->configure(tool, behaviour));
    }
    RunRequest request;
    request.program = kProbePath;
    if (s.network_install) {
        request.args.push_back("--network-install");
    }
    request.args.insert(request.args.end(), steps.begin(), steps.end());
    request.cwd = kPackageDir;
    request.linux32 = s.linux32;
    run.result = run.appliance->run(request);
    EXPECT_TRUE(run.result.exited(0)) << run.result.describe();
    return run;
}

// The probe's own lines; the flash tools write to the same output.
std::vector<std::string> step_lines(const RunResult& result)
{
    std::vector<std::string> out;
    for (const std::string& line : probe_lines(result)) {
        for (const char* step : {"bios ", "error-code ", "node "}) {
            if (line.rfind(step, 0) == 0) {
                out.push_back(line);
            }
        }
    }
    return out;
}

// The messages of the run without their "updater.c:<line> " head; a message
// with another head keeps it, and so fails the comparison.
std::vector<std::string> updater_messages(const RunResult& result)
{
    static const std::regex head(R"(^updater\.c:[0-9]+ )");
    std::vector<std::string> out;
    for (const std::string& message : result.syslog_messages()) {
        out.push_back(std::regex_replace(message, head, "", std::regex_constants::format_first_only));
    }
    return out;
}

std::optional<std::string> installed_bios(const Appliance& appliance)
{
    return appliance.read_file("/.sim/state/bios.installed");
}

std::string link_target(const Appliance& appliance, const std::string& path)
{
    char target[PATH_MAX] = {};
    ssize_t n = readlink(appliance.host_path(path).c_str(), target, sizeof target - 1);
    return n < 0 ? "<no link>" : std::string(target, static_cast<size_t>(n));
}

std::string kernel_line()
{
    struct utsname names {};
    uname(&names);
    return std::string("Kernel Version: ") + names.release + "\n";
}

std::string package_path(const std::string& name)
{
    return std::string(kPackageDir) + "/" + name;
}

struct AmiCase {
    const char* name;
    std::function<void(BiosSetup&)> change;
    int result;
    std::vector<std::string> messages;  // after the kernel version
    std::vector<std::string> calls;     // of the 64-bit tool
    std::optional<std::string> installed;
};

std::function<void(BiosSetup&)> installed_model(const char* unique, const char* build, bool network_install)
{
    return [=](BiosSetup& s) {
        kv_set(&s.profile.vexainfo, "unique", unique);
        kv_set(&s.profile.system_version, "buildnumber", build);
        s.network_install = network_install;
    };
}

// The failures of the BIOS failure table (a missing tool or driver, a version
// that cannot be read, another platform family, the skip rule's refusal of
// build 2378, a flash that fails three times) are rows of the fault matrix,
// checked there as exactly as here; these are the decisions around them.
std::vector<AmiCase> ami_cases()
{
    auto same = [](BiosSetup&) {};
    auto old_version = [](const char* v) { return [v](BiosSetup& s) { s.control(kAmi64, "old_version", v); }; };
    const std::vector<std::string> compared = {kInstalledQuery, kImageQuery};
    const std::vector<std::string> flashed = {kInstalledQuery, kImageQuery, kFlash};
    return {
        {"a newer image of the same family is flashed", same, 1, {kFinished}, flashed, "206\n"},
        {"the installed version: nothing to flash", old_version("206"), 0, {}, compared, std::nullopt},
        {"an older image: nothing to flash", old_version("207"), 0, {}, compared, std::nullopt},
        {"an installed 1xx BIOS takes bios100.ROM in place of bios.ROM",
         [](BiosSetup& s) {
             s.control(kAmi64, "old_version", "150");
             s.pkg.bios100_rom_id = 160;
         },
         1,
         {kFinished},
         flashed,
         "160\n"},
        {"an image query that answers nothing reads as the installed version",
         [](BiosSetup& s) { s.control(kAmi64, "new_version", ""); },
         0,
         {},
         compared,
         std::nullopt},
        {"an installed BIOS that answers nothing reads as 0", old_version(""), -1,
         {"Platform is not matched, don't upgrade BIOS!! old bios 0, new bios 206"}, compared, std::nullopt},
        {"a tool ended by a signal has failed",
         [](BiosSetup& s) { s.control(kAmi64, "kill_self_signal", "9"); },
         -1,
         {"failed to get old BIOS version"},
         {kInstalledQuery},
         std::nullopt},
        {"a flash that fails twice takes on the third run",
         [](BiosSetup& s) { s.control(kAmi64, "flash_exit_codes", "1,1,0"); },
         1,
         {kFinished},
         {kInstalledQuery, kImageQuery, kFlash, kFlash, kFlash},
         "206\n"},
        {"the other listed model", installed_model("vexacorp_platk_qb9000pe+", "1", true), -1, {kSkipped}, compared,
         std::nullopt},
        {"a later build of a listed model is flashed", installed_model("vexacorp_platk_qc3000pe+", "2379", true), 1,
         {kFinished}, flashed, "206\n"},
        {"a listed model on the running system is flashed",
         installed_model("vexacorp_platk_qc3000pe+", "2378", false), 1, {kFinished}, flashed, "206\n"},
        {"a model is listed by its whole name", installed_model("vexacorp_platk_qc3000pe", "2378", true), 1,
         {kFinished}, flashed, "206\n"},
        {"an installed 1xx BIOS is never skipped",
         [](BiosSetup& s) {
             installed_model("vexacorp_platk_qc3000pe+", "2378", true)(s);
             s.control(kAmi64, "old_version", "150");
             s.pkg.bios100_rom_id = 160;
         },
         1,
         {kFinished},
         flashed,
         "160\n"},
    };
}

TEST(BiosUpdate, AmiCases)
{
    for (const AmiCase& c : ami_cases()) {
        SCOPED_TRACE(c.name);
        BiosSetup s = ami_setup();
        c.change(s);
        BiosRun run = run_bios(s, {"bios", "node", "/dev/mem"});
        ASSERT_NE(run.appliance, nullptr);
        EXPECT_EQ(step_lines(run.result),
                  (std::vector<std::string>{"bios " + std::to_string(c.result), kMemNode}));
        std::vector<std::string> expected = {kernel_line()};
        expected.insert(expected.end(), c.messages.begin(), c.messages.end());
        EXPECT_EQ(updater_messages(run.result), expected);
        EXPECT_EQ(calls_of(run.result, kAmi64), c.calls);
        EXPECT_EQ(installed_bios(*run.appliance), c.installed);
    }
}

// The tool loads "amifldrv_mod.o": a link to the driver for this kernel,
// which for a kernel without its own driver is the system's when it has one.
TEST(BiosUpdate, AmiDriverLinks)
{
    BiosSetup s = ami_setup();
    BiosRun run = run_bios(s, {"bios"});
    ASSERT_NE(run.appliance, nullptr);
    EXPECT_EQ(step_lines(run.result), std::vector<std::string>{"bios 1"});
    EXPECT_EQ(link_target(*run.appliance, package_path("amifldrv_mod.o")), "amifldrv_mod64.o");
    EXPECT_EQ(link_target(*run.appliance, package_path("amifldrv_mod64.o")), "<no link>");

    BiosSetup with_system_driver = ami_setup();
    with_system_driver.profile.files.push_back({"/lib/modules/amifldrv_mod.o", standin_module_file("amifldrv_mod")});
    with_system_driver.pkg.files["amifldrv_mod64.o"] = PackageFile::absent();
    run = run_bios(with_system_driver, {"bios"});
    ASSERT_NE(run.appliance, nullptr);
    EXPECT_EQ(step_lines(run.result), std::vector<std::string>{"bios 1"});
    EXPECT_EQ(link_target(*run.appliance, package_path("amifldrv_mod.o")), "amifldrv_mod64.o");
    EXPECT_EQ(link_target(*run.appliance, package_path("amifldrv_mod64.o")), "/lib/modules/amifldrv_mod.o");
    EXPECT_EQ(installed_bios(*run.appliance), "206\n");
}

// The bios100.ROM of a 1xx BIOS replaces the package's bios.ROM as a copy:
// the package keeps it, so running the same package again (after a later
// failure of the run) finds the same image, now installed, instead of
// failing for want of it.
TEST(BiosUpdate, Bios100ReplacesTheImage)
{
    BiosSetup s = ami_setup();
    s.control(kAmi64, "old_version", "150");
    s.pkg.bios100_rom_id = 160;
    BiosRun run = run_bios(s, {"bios", "bios"});
    ASSERT_NE(run.appliance, nullptr);
    EXPECT_EQ(step_lines(run.result), (std::vector<std::string>{"bios 1", "bios 0"}));
    EXPECT_EQ(installed_bios(*run.appliance), "160\n");
    EXPECT_TRUE(run.appliance->exists(package_path("bios100.ROM")));
    EXPECT_FALSE(run.appliance->exists(package_path("bios.ROM.new")));
    std::optional<std::string> image = run.appliance->read_file(package_path("bios.ROM"));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rfind("VEXA-SIM-BIOS ROM_ID=160\n", 0), 0u);
}

// On a 32-bit kernel the 32-bit tool and driver are used, whatever the
// release; no kernel version is logged.
TEST(BiosUpdate, Ami32BitKernel)
{
    BiosSetup s = ami_setup();
    s.linux32 = true;
    s.tools.clear();
    s.control("afulnx_26_32", "old_version", "205");
    s.pkg.files[kAmi64] = PackageFile::absent();
    BiosRun run = run_bios(s, {"bios"});
    ASSERT_NE(run.appliance, nullptr);
    EXPECT_EQ(step_lines(run.result), std::vector<std::string>{"bios 1"});
    EXPECT_EQ(updater_messages(run.result), std::vector<std::string>{kFinished});
    EXPECT_EQ(calls_of(run.result, "afulnx_26_32"), (std::vector<std::string>{kInstalledQuery, kImageQuery, kFlash}));
    EXPECT_EQ(link_target(*run.appliance, package_path("amifldrv_mod.o")), "amifldrv_mod32.o");
    EXPECT_EQ(installed_bios(*run.appliance), "206\n");
}

struct InsydeCase {
    const char* name;
    std::function<void(BiosSetup&)> change;
    int result;
    const char* error_code;
    std::vector<std::string> messages;
    std::vector<std::string> insmod;  // module files loaded, in order
    bool nodes_made;
    std::optional<std::string> installed;
};

// Another exit code, a missing platform.ini, drivers that cannot be copied or
// loaded: rows of the fault matrix.
std::vector<InsydeCase> insyde_cases()
{
    auto same = [](BiosSetup&) {};
    auto tool_exits = [](int code) { return [code](BiosSetup& s) { s.tools[kInsyde].exit_code = code; }; };
    const std::vector<std::string> both = {kIsflDriver, kLfddDriver};
    return {
        {"the tool succeeds", same, 0, "0x0000", {}, both, true, "206\n"},
        {"exit code 5 is a success", tool_exits(5), 0, "0x0000", {}, both, true, "206\n"},
        {"exit code 7 is a success", tool_exits(7), 0, "0x0000", {}, both, true, "206\n"},
        // SIGTRAP is signal 5; a tool it ends has not exited with code 5.
        {"a tool ended by a signal has failed",
         [](BiosSetup& s) { s.control(kInsyde, "kill_self_signal", "5"); },
         -1,
         "0x2A00",
         {kInsydeFailed},
         both,
         true,
         std::nullopt},
        {"drivers missing from the system are copied from the package", drop_system_drivers, 0, "0x0000",
         {kGenericDrivers}, both, true, "206\n"},
        {"no flash tool",
         [](BiosSetup& s) { s.pkg.files[kInsyde] = PackageFile::absent(); },
         -1,
         "0x0000",
         {kFileMissing},
         {},
         false,
         std::nullopt},
    };
}

TEST(BiosUpdate, InsydeCases)
{
    for (const InsydeCase& c : insyde_cases()) {
        SCOPED_TRACE(c.name);
        BiosSetup s = insyde_setup();
        // The module directory exists even when the drivers are not in it.
        s.profile.files.push_back({"/lib/modules/modules.dep", ""});
        c.change(s);
        BiosRun run = run_bios(s, {"bios", "error-code", "node", "/dev/mem", "node", "/dev/isfl"});
        ASSERT_NE(run.appliance, nullptr);
        EXPECT_EQ(step_lines(run.result),
                  (std::vector<std::string>{"bios " + std::to_string(c.result), std::string("error-code ") + c.error_code,
                                            c.nodes_made ? kMemNode : kNoNode, c.nodes_made ? kIsflNode : kNoNode}));
        EXPECT_EQ(updater_messages(run.result), c.messages);
        EXPECT_EQ(calls_of(run.result, "insmod"), c.insmod);
        // Unloaded every time, and nothing stays loaded.
        EXPECT_EQ(calls_of(run.result, "rmmod"), (std::vector<std::string>{"isfl_drv", "lfdd_drv"}));
        EXPECT_TRUE(standin_loaded_modules(run.appliance->root()).empty());
        EXPECT_EQ(installed_bios(*run.appliance), c.installed);
    }
}

// Both drivers are copied when either is missing: the generic ones on a
// kernel the package has no drivers of its own for.
TEST(BiosUpdate, InsydeDriversCopiedWhenOneIsMissing)
{
    BiosSetup s = insyde_setup();
    std::erase_if(s.profile.files, [](const FileSpec& f) { return f.path == kLfddDriver; });
    s.pkg.files["isfl_drv_x64.ko"] = PackageFile::with(standin_module_file("isfl_drv") + "package generic");
    s.pkg.files["lfdd_drv.ko"] = PackageFile::with(standin_module_file("lfdd_drv") + "package generic");
    BiosRun run = run_bios(s, {"bios"});
    ASSERT_NE(run.appliance, nullptr);
    EXPECT_EQ(step_lines(run.result), std::vector<std::string>{"bios 0"});
    EXPECT_EQ(run.appliance->read_file(kIsflDriver), standin_module_file("isfl_drv") + "package generic");
    EXPECT_EQ(run.appliance->read_file(kLfddDriver), standin_module_file("lfdd_drv") + "package generic");
}

// A package without a BIOS image has nothing to flash, on either board:
// no tool runs, no driver is loaded or unloaded, no node is made.
TEST(BiosUpdate, NoImageNothingDone)
{
    for (BiosSetup s : {ami_setup(), insyde_setup()}) {
        SCOPED_TRACE(s.pkg.bios == PackageBios::ami ? "AMI" : "Insyde");
        s.pkg.files["bios.ROM"] = PackageFile::absent();
        BiosRun run = run_bios(s, {"bios", "node", "/dev/mem", "node", "/dev/isfl"});
        ASSERT_NE(run.appliance, nullptr);
        EXPECT_EQ(step_lines(run.result), (std::vector<std::string>{"bios 0", kNoNode, kNoNode}));
        EXPECT_EQ(updater_messages(run.result), std::vector<std::string>{});
        for (const char* tool : {kAmi64, "afulnx_26_32", kInsyde, "insmod", "rmmod"}) {
            EXPECT_EQ(calls_of(run.result, tool), std::vector<std::string>{}) << tool;
        }
        EXPECT_FALSE(run.appliance->exists(package_path("amifldrv_mod.o")));
    }
}

}  // namespace
