// The factory partition's GRUB update and the group update's special update,
// run through the probe on the appliance's real factory partition, boot
// device lock and kernel files, and read back from the partition's image.
#include "tests/boot/probe.h"

#include "sim/appliance/appliance_profile.h"
#include "sim/appliance/standin_control.h"
#include "sim/package/package_builder.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <syslog.h>
#include <vector>

using namespace applsim;
using namespace boot_test;
using test_support::make_appliance;

namespace {

const std::string kPackage = kPackageDir;

// The two kinds of board and where each keeps its loader.
struct Board {
    const char* product_name;
    applsim::FactoryLayout layout;
    const char* loader;       // name in the package
    const char* loader_dir;   // on the factory partition
    const char* config;       // name in the package
};
const Board kGrubBoard = {"VS2000\n", applsim::FactoryLayout::Grub, "stage2", "/boot/grub/", "grub.conf"};
const Board kEfiBoard = {"Tavrenk\n", applsim::FactoryLayout::Efi, "VexaBootLoader.efi", "/EFI/boot/",
                         "VexaBootLoader.conf"};

// A running appliance of `board` whose factory partition holds
// `factory_grub_version` in its GRUB_VER (none when empty).
ApplianceProfile factory_profile(const Board& board, const std::string& factory_grub_version = "2")
{
    ApplianceProfile profile = sample_profile();
    profile.disks.clear();
    profile.product_name = board.product_name;
    profile.factory = sample_factory_partition(board.layout, factory_grub_version);
    return profile;
}

std::unique_ptr<Appliance> appliance_with_package(const ApplianceProfile& profile, const PackageSpec& pkg)
{
    return test_support::appliance_with(pkg, profile);
}

// The run's messages without their line numbers, each with its level.
std::vector<std::string> leveled_messages(const RunResult& r)
{
    std::vector<std::string> messages = messages_without_lines(r);
    for (size_t i = 0; i < messages.size(); ++i) {
        messages[i] = (r.syslog[i].severity() == LOG_INFO ? "info " : "err ") + messages[i];
    }
    return messages;
}

std::string repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The lines of a checksum list that name `file` in any letter case.
std::string lines_naming(const std::string& list, const std::string& file)
{
    std::istringstream in(list);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (lower(line).find(lower(file)) != std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

struct GrubCase {
    const char* name;
    const Board* board = &kGrubBoard;
    std::optional<std::string> hw_version = "VS2000\n";
    std::optional<std::string> build = "5644";      // nullopt: no "buildnumber"
    std::string factory_grub = "2";                  // "": no GRUB_VER on the partition
    std::optional<std::string> package_grub = "2";  // nullopt: no GRUB_VER in the package
    PackageLoader loader = PackageLoader::both;
    int result = 0;
    int opens = 0;  // how often the factory partition was opened
    std::vector<std::string> messages = {};
    // The partition's GRUB_VER afterwards; nullopt: the package's after an
    // update (when it has one), else what the partition had.
    std::optional<std::string> grub_ver_after = std::nullopt;
};

std::string grub_ver_text(const std::string& version)
{
    return "GRUB_VERSION=" + version + "\n";
}

const std::vector<GrubCase>& grub_cases()
{
    static const std::vector<GrubCase> cases = {
        // Exempt models, with an old build so that any other model would be updated.
        {.name = "exempt model", .hw_version = "QA200+\n", .build = "5000",
         .messages = {"err updater.c: This model QA200+ needs no factory upgrade"}},
        {.name = "the other exempt model", .hw_version = "QB9000pe+\n", .build = "5000",
         .messages = {"err updater.c: This model QB9000pe+ needs no factory upgrade"}},
        {.name = "exempt model with a board revision", .hw_version = "QA200+-j3\n", .build = "5000",
         .messages = {"err updater.c: This model QA200+ needs no factory upgrade"}},
        {.name = "exempt model without a line end", .hw_version = "QB9000pe+", .build = "5000",
         .messages = {"err updater.c: This model QB9000pe+ needs no factory upgrade"}},
        {.name = "an exempt name followed by more is another model", .hw_version = "QA200+x\n", .build = "5000",
         .result = 1, .opens = 2},
        {.name = "a prefix of an exempt name is another model", .hw_version = "QA200\n", .build = "5000",
         .result = 1, .opens = 2},
        {.name = "no hardware version", .hw_version = std::nullopt, .build = "5000",
         .messages = {"err updater.c: Failed to get HW version"}},
        {.name = "no build number", .build = std::nullopt, .factory_grub = "1", .package_grub = "4",
         .messages = {"err updater.c: Failed to get build number"}},

        // The build rule, with equal GRUB versions.
        {.name = "GRUB board below its threshold", .build = "5598", .result = 1, .opens = 2},
        {.name = "GRUB board at its threshold", .build = "5599", .opens = 2},
        {.name = "EFI board below its threshold", .board = &kEfiBoard, .build = "5565", .result = 1, .opens = 2},
        {.name = "EFI board at its threshold", .board = &kEfiBoard, .build = "5566", .opens = 2},

        // The version rule, with a recent build.
        {.name = "newer package GRUB", .factory_grub = "3", .package_grub = "4", .result = 1, .opens = 2},
        {.name = "older package GRUB", .factory_grub = "4", .package_grub = "3", .opens = 2},
        {.name = "package GRUB 100 is no version", .factory_grub = "1", .package_grub = "100", .opens = 2},
        {.name = "package GRUB 2^32 + 4 is no version, not 4", .factory_grub = "1", .package_grub = "4294967300",
         .opens = 2},
        {.name = "package GRUB 0 is no version; the build rule still fires", .build = "5598", .factory_grub = "1",
         .package_grub = "0", .result = 1, .opens = 2},
        {.name = "factory GRUB 0 is no version", .factory_grub = "0", .package_grub = "4", .opens = 2},

        // Missing version files.
        {.name = "factory without GRUB_VER gets the package's", .factory_grub = "", .opens = 2,
         .messages = {"err updater.c: GRUB version file /tmp/bootmnt/GRUB_VER does not exist"},
         .grub_ver_after = grub_ver_text("2")},
        {.name = "neither has GRUB_VER", .factory_grub = "", .package_grub = std::nullopt, .opens = 2,
         .messages = {"err updater.c: GRUB version file /tmp/bootmnt/GRUB_VER does not exist",
                      "err updater.c: new GRUB version file does not exist",
                      "err updater.c: GRUB version file does not exist"}},
        {.name = "package without GRUB_VER: the loader alone is updated", .build = "5598",
         .package_grub = std::nullopt, .result = 1, .opens = 2,
         .messages = {"err updater.c: GRUB version file does not exist"}},

        // A package without this board's loader: only the build rule is left, and it cannot be served.
        {.name = "loader missing, newer GRUB version", .factory_grub = "1", .package_grub = "4",
         .loader = PackageLoader::efi, .opens = 1,
         .messages = {"err updater.c: GRUB upgrade needed file stage2 does not exist"}},
        {.name = "loader missing, old build", .build = "5598", .loader = PackageLoader::efi, .result = -1,
         .opens = 1,
         .messages = {"err updater.c: GRUB upgrade needed file stage2 does not exist",
                      "err updater.c: Failed to get checksum, Error[1]"}},
    };
    return cases;
}

TEST(FactoryGrubUpdate, Cases)
{
    for (const GrubCase& c : grub_cases()) {
        SCOPED_TRACE(c.name);
        const Board& board = *c.board;
        ApplianceProfile profile = factory_profile(board, c.factory_grub);
        profile.hw_version = c.hw_version;
        if (c.build) {
            kv_set(&profile.system_version, "buildnumber", *c.build);
        } else {
            kv_erase(&profile.system_version, "buildnumber");
        }
        PackageSpec pkg;
        pkg.loader = c.loader;
        pkg.files["GRUB_VER"] = c.package_grub ? PackageFile::with(grub_ver_text(*c.package_grub)) : PackageFile::absent();
        auto appliance = appliance_with_package(profile, pkg);
        ASSERT_NE(appliance, nullptr);
        const std::string loader = std::string(board.loader_dir) + board.loader;
        const std::string list = std::string(board.loader_dir) + "checksum.vexa";
        const auto loader_before = appliance->factory_file(loader);
        const auto list_before = appliance->factory_file(list);
        const auto grub_ver_before = appliance->factory_file("/GRUB_VER");

        RunResult r = run_probe(*appliance, {"grub-update"});

        EXPECT_EQ(probe_lines(r), std::vector<std::string>{"grub-update " + std::to_string(c.result)});
        EXPECT_EQ(leveled_messages(r), c.messages);
        EXPECT_EQ(r.install_flag_writes, repeated("10", c.opens));
        c.opens > 0 ? expect_boot_device_released(r) : test_support::expect_boot_device_untouched(r);
        if (c.result == 1) {
            EXPECT_EQ(appliance->factory_file(loader), appliance->read_file(kPackage + "/" + board.loader));
            EXPECT_EQ(appliance->factory_file(list),
                      lines_naming(*appliance->read_file(kPackage + "/checksum.vexa"), board.loader));
        } else {
            EXPECT_EQ(appliance->factory_file(loader), loader_before);
            EXPECT_EQ(appliance->factory_file(list), list_before);
        }
        if (c.grub_ver_after) {
            EXPECT_EQ(appliance->factory_file("/GRUB_VER"), c.grub_ver_after);
        } else if (c.result == 1 && c.package_grub) {
            EXPECT_EQ(appliance->factory_file("/GRUB_VER"), grub_ver_text(*c.package_grub));
        } else {
            EXPECT_EQ(appliance->factory_file("/GRUB_VER"), grub_ver_before);
        }
    }
}

// The loader directory's new list is the package list's lines that name the
// loader in any letter case, in their order: lines for other files and the
// totals line are left out, whatever the partition's list held before.
TEST(FactoryGrubUpdate, LoaderListHoldsThePackageLinesForTheLoader)
{
    ApplianceProfile profile = factory_profile(kGrubBoard);
    kv_set(&profile.system_version, "buildnumber", "5000");
    PackageSpec pkg;
    pkg.files["checksum.vexa"] = PackageFile::with(
        "111 8192 stage2 4100 300\n"
        "222 10 zImage 5 40\n"
        "  333 20 boot/STAGE2.bak 10 50\n"
        "444 30 grub.conf 15 60\n"
        "555 40 Stage2 20 70\n"
        "# Vexacksum 100 50 220\n");
    auto appliance = appliance_with_package(profile, pkg);
    ASSERT_NE(appliance, nullptr);

    RunResult r = run_probe(*appliance, {"grub-update"});

    EXPECT_EQ(probe_lines(r), std::vector<std::string>{"grub-update 1"});
    EXPECT_EQ(appliance->factory_file("/boot/grub/checksum.vexa"),
              "111 8192 stage2 4100 300\n"
              "  333 20 boot/STAGE2.bak 10 50\n"
              "555 40 Stage2 20 70\n");
    expect_boot_device_released(r);
}

// What the caller does with a result of 1: the replaced loader verifies
// against its new list on both boards. (Meaningful only with the real
// checksum check in the build.)
TEST(FactoryGrubUpdate, ReplacedLoaderVerifies)
{
    for (const Board* board : {&kGrubBoard, &kEfiBoard}) {
        SCOPED_TRACE(board->loader);
        ApplianceProfile profile = factory_profile(*board);
        kv_set(&profile.system_version, "buildnumber", "5000");
        auto appliance = appliance_with_package(profile, PackageSpec{});
        ASSERT_NE(appliance, nullptr);

        RunResult r = run_probe(*appliance, {"grub-update", "mount-factory", "factory-verify", "1", "umount-factory"});

        EXPECT_EQ(probe_lines(r), (std::vector<std::string>{"grub-update 1", "mount-factory 0", "factory-verify 0",
                                                            "umount-factory 0"}));
        expect_boot_device_released(r);
    }
}

// A factory partition whose loader is broken starts nothing, so no later
// run could repair it: a loader shown not to match its own line, or one
// that is missing, is rewritten whatever the version files say, and
// "GRUB_VER" keeps the partition's version (never lowered this way). A
// loader that was merely not checked (a neighbour of its list changed, the
// checksum command cannot run) is a loader that may well start: it keeps
// the version rules, and no needless in-place rewrite can tear it.
TEST(FactoryGrubUpdate, BrokenLoaderIsRewrittenWhateverTheVersionsSay)
{
    enum Change { None, EmptyLoader, NoLoader, EmptyConfig, ChecksumFails };
    struct Case {
        const char* name;
        std::string factory_grub;  // the partition's GRUB_VERSION
        Change change;             // made on the partition before the update
        int result;
        const char* message;  // the update's one line about the loader, if any
    };
    const char* mismatch = "err updater.c: GRUB on factory partition does not verify, replacing it";
    const Case cases[] = {
        {"equal versions, loader emptied", "2", EmptyLoader, 1, mismatch},
        {"the partition's version newer, loader emptied", "9", EmptyLoader, 1, mismatch},
        {"the partition's version unreadable, loader emptied", "x", EmptyLoader, 1, mismatch},
        {"the partition's version newer, loader missing", "9", NoLoader, 1,
         "err updater.c: GRUB on factory partition is missing, replacing it"},
        {"a loader that verifies keeps the version rules", "9", None, 0, nullptr},
        {"only the configuration beside it changed", "9", EmptyConfig, 0, nullptr},
        {"the checksum command cannot run", "9", ChecksumFails, 0,
         "err updater.c: GRUB on factory partition cannot be checked [0x8100], leaving it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Board* board : {&kGrubBoard, &kEfiBoard}) {
            SCOPED_TRACE(board->loader);
            ApplianceProfile profile = factory_profile(*board, c.factory_grub);
            auto appliance = appliance_with_package(profile, PackageSpec{});
            ASSERT_NE(appliance, nullptr);
            const std::string dir = std::string("/tmp/bootmnt") + board->loader_dir;
            std::vector<std::string> steps = {"grub-update"};
            if (c.change == EmptyLoader || c.change == NoLoader || c.change == EmptyConfig) {
                const std::string target = dir + (c.change == EmptyConfig ? board->config : board->loader);
                steps.insert(steps.begin(), {"mount-factory", "replace", target, c.change == NoLoader ? "none" : "file",
                                             "umount-factory"});
            }
            if (c.change == ChecksumFails) {
                StandinBehaviour failing;
                failing.exit_code = 1;
                ASSERT_TRUE(appliance->configure("cksum", failing));
            } else {
                steps.insert(steps.end(), {"mount-factory", "factory-verify", "1", "umount-factory"});
            }
            const auto grub_ver_before = appliance->factory_file("/GRUB_VER");
            const auto loader_before = appliance->factory_file(board->loader_dir + std::string(board->loader));

            RunResult r = run_probe(*appliance, steps);

            EXPECT_EQ(probe_result(r, "grub-update"), std::to_string(c.result)) << r.stdout_text;
            if (c.change != ChecksumFails) {
                EXPECT_EQ(probe_result(r, "factory-verify"), c.change == EmptyConfig ? "-1" : "0");
            }
            std::vector<std::string> messages = leveled_messages(r);
            std::erase_if(messages, [](const std::string& m) { return m.rfind("err updater.c: GRUB on", 0) != 0; });
            EXPECT_EQ(messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
            EXPECT_EQ(appliance->factory_file("/GRUB_VER"), grub_ver_before);
            const auto loader_after = appliance->factory_file(board->loader_dir + std::string(board->loader));
            if (c.result == 1) {
                EXPECT_EQ(loader_after, appliance->read_file(kPackage + "/" + board->loader));
            } else if (c.change != EmptyLoader) {
                EXPECT_EQ(loader_after, loader_before);
            }
            expect_boot_device_released(r);
        }
    }
}

// A cut while GRUB_VER was replaced can leave its temporary and the
// replaced file's second name beside it; the next factory update takes both
// away, whether or not it replaces GRUB_VER again. A cut after the second
// name was made and before the rename leaves "GRUB_VER.old" as another name
// of GRUB_VER itself: only that name goes, never the content both share.
TEST(FactoryGrubUpdate, LeftoversOfAnInterruptedVersionReplacementAreRemoved)
{
    const struct {
        const char* name;
        std::string factory_grub;
        int result;
        bool old_names_grub_ver = false;  // GRUB_VER.old is a hard link of GRUB_VER
    } cases[] = {{"replaced again", "1", 1},
                 {"kept", "9", 0},
                 {"GRUB_VER.old a second name of GRUB_VER, replaced again", "1", 1, true},
                 {"GRUB_VER.old a second name of GRUB_VER, kept", "9", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceProfile profile = factory_profile(kGrubBoard, c.factory_grub);
        std::vector<std::string> steps = {"grub-update"};
        if (c.old_names_grub_ver) {
            steps.insert(steps.begin(), {"mount-factory", "link", "/tmp/bootmnt/GRUB_VER", "/tmp/bootmnt/GRUB_VER.old",
                                         "umount-factory"});
        } else {
            profile.factory.files.push_back({"/GRUB_VER.new", "GRUB_VERSION=", 0644});
            profile.factory.files.push_back({"/GRUB_VER.old", grub_ver_text("0"), 0644});
        }
        auto appliance = appliance_with_package(profile, PackageSpec{});
        ASSERT_NE(appliance, nullptr);
        const auto grub_ver_before = appliance->factory_file("/GRUB_VER");

        RunResult r = run_probe(*appliance, steps);

        if (c.old_names_grub_ver) {
            ASSERT_EQ(probe_result(r, "link"), "0") << r.stdout_text;
        }
        EXPECT_EQ(probe_result(r, "grub-update"), std::to_string(c.result)) << r.stdout_text;
        EXPECT_EQ(appliance->factory_file("/GRUB_VER.new"), std::nullopt);
        EXPECT_EQ(appliance->factory_file("/GRUB_VER.old"), std::nullopt);
        EXPECT_EQ(appliance->factory_file("/GRUB_VER"),
                  c.result == 1 ? appliance->read_file(kPackage + "/GRUB_VER") : grub_ver_before);
        expect_boot_device_released(r);
    }
}

// The update's commands as the tools see them, and a tool that fails or is
// killed: -1 after unmounting, with what was written so far left in place.
TEST(FactoryGrubUpdate, Commands)
{
    const std::vector<std::string> loader_copy = {"/bin/cp", "-af", "stage2", "/tmp/bootmnt/boot/grub/"};
    const std::vector<std::string> list_copy = {"/bin/cp", "-af", "/tmp/checksum.vexa.boot1",
                                                "/tmp/bootmnt/boot/grub/checksum.vexa"};
    struct Case {
        const char* name;
        StandinBehaviour cp;
        int result;
        std::vector<std::string> messages;
        std::vector<std::vector<std::string>> cp_calls;
        bool loader_replaced;
    };
    StandinBehaviour fails;
    fails.exit_code = 1;
    StandinBehaviour killed;
    killed.extra = {{"kill_self_signal", "9"}};
    StandinBehaviour second_fails;
    second_fails.fail_on_call = 2;
    const Case cases[] = {
        {"every copy works", StandinBehaviour{}, 1, {}, {loader_copy, list_copy}, true},
        {"the loader copy fails", fails, -1, {"err updater.c: Failed to update GRUB, Error[1]"}, {loader_copy}, false},
        {"the loader copy is killed", killed, -1, {"err updater.c: Failed to update GRUB, Error[137]"}, {loader_copy},
         false},
        {"the list copy fails", second_fails, -1, {"err updater.c: Failed to update checksum, Error[1]"},
         {loader_copy, list_copy}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceProfile profile = factory_profile(kGrubBoard);
        kv_set(&profile.system_version, "buildnumber", "5598");
        profile.wrapped_tools = {"/bin/cp"};
        auto appliance = appliance_with_package(profile, PackageSpec{});
        ASSERT_NE(appliance, nullptr);
        ASSERT_TRUE(appliance->configure("cp", c.cp));
        const auto loader_before = appliance->factory_file("/boot/grub/stage2");
        const auto list_before = appliance->factory_file("/boot/grub/checksum.vexa");
        const auto grub_ver_before = appliance->factory_file("/GRUB_VER");

        RunResult r = run_probe(*appliance, {"grub-update"});

        EXPECT_EQ(probe_lines(r), std::vector<std::string>{"grub-update " + std::to_string(c.result)});
        EXPECT_EQ(leveled_messages(r), c.messages);
        std::vector<std::vector<std::string>> calls;
        for (const StandinCall& call : r.calls["cp"]) {
            EXPECT_EQ(call.cwd, kPackage);
            calls.push_back(call.argv);
        }
        EXPECT_EQ(calls, c.cp_calls);
        EXPECT_EQ(appliance->factory_file("/boot/grub/stage2"),
                  c.loader_replaced ? appliance->read_file(kPackage + "/stage2") : loader_before);
        if (c.result != 1) {
            EXPECT_EQ(appliance->factory_file("/boot/grub/checksum.vexa"), list_before);
        }
        // The version file is written by the updater itself, whole, last,
        // and only after the loader and its list are in place.
        EXPECT_EQ(appliance->factory_file("/GRUB_VER"),
                  c.result == 1 ? appliance->read_file(kPackage + "/GRUB_VER") : grub_ver_before);
        EXPECT_FALSE(appliance->factory_file("/GRUB_VER.new"));
        EXPECT_EQ(r.install_flag_writes, "1010");
        expect_boot_device_released(r);
    }
}

struct SpecialCase {
    const char* name;
    const Board* board = &kGrubBoard;
    bool group = true;
    bool marker = true;
    StandinBehaviour cp = {};
    int result = 0;
    bool copied = true;
    int opens = 1;
    std::vector<std::string> messages = {};
};

std::vector<std::string> five_failed_attempts(const std::string& failure)
{
    std::vector<std::string> messages;
    for (int attempt = 0; attempt < 5; ++attempt) {
        messages.push_back("err updater.c: " + failure);
        messages.push_back("info updater.c: failed to specially update factory partition, retry " +
                           std::to_string(attempt));
    }
    messages.push_back("err updater.c: fail to specially upgrade factory partition");
    return messages;
}

StandinBehaviour cp_exit_codes(const std::string& codes)
{
    StandinBehaviour behaviour;
    behaviour.extra = {{"exit_codes", codes}};
    return behaviour;
}

StandinBehaviour cp_always_fails()
{
    StandinBehaviour behaviour;
    behaviour.exit_code = 1;
    return behaviour;
}

TEST(FactorySpecialUpdate, Cases)
{
    const SpecialCase cases[] = {
        {.name = "GRUB board"},
        {.name = "EFI board", .board = &kEfiBoard},
        {.name = "marker without the group update", .group = false, .copied = false, .opens = 0},
        {.name = "group update without the marker", .marker = false, .copied = false, .opens = 0},
        {.name = "a failed attempt is tried again", .cp = cp_exit_codes("0,1"), .opens = 2,
         .messages = {"err updater.c: Failed to update zImage on vexaboot1",
                      "info updater.c: failed to specially update factory partition, retry 0"}},
        {.name = "five failed attempts", .cp = cp_always_fails(), .result = -1, .copied = false, .opens = 5,
         .messages = five_failed_attempts("Failed to update rd.gz on vexaboot1")},
    };
    for (const SpecialCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Board& board = *c.board;
        ApplianceProfile profile = factory_profile(board);
        profile.wrapped_tools = {"/bin/cp"};
        PackageSpec pkg;
        if (c.marker) {
            pkg.files[".update_vexaboot1"] = PackageFile::with("");
        }
        auto appliance = appliance_with_package(profile, pkg);
        ASSERT_NE(appliance, nullptr);
        ASSERT_TRUE(appliance->configure("cp", c.cp));
        const std::string config = std::string(board.loader_dir) + board.config;
        const std::vector<std::pair<std::string, std::string>> copies = {
            {"rd.gz", "/rd.gz"}, {"zImage", "/zImage"}, {board.config, config}};
        std::vector<std::optional<std::string>> before;
        for (const auto& copy : copies) {
            before.push_back(appliance->factory_file(copy.second));
        }

        std::vector<std::string> steps = {"special-update"};
        if (c.group) {
            steps.insert(steps.begin(), "--group");
        }
        RunResult r = run_probe(*appliance, steps);

        EXPECT_EQ(probe_lines(r), std::vector<std::string>{"special-update " + std::to_string(c.result)});
        EXPECT_EQ(leveled_messages(r), c.messages);
        EXPECT_EQ(r.install_flag_writes, repeated("10", c.opens));
        c.opens > 0 ? expect_boot_device_released(r) : test_support::expect_boot_device_untouched(r);
        for (size_t i = 0; i < copies.size(); ++i) {
            SCOPED_TRACE(copies[i].second);
            EXPECT_EQ(appliance->factory_file(copies[i].second),
                      c.copied ? appliance->read_file(kPackage + "/" + copies[i].first) : before[i]);
        }
        if (c.copied) {
            EXPECT_EQ(r.calls["cp"].back().argv,
                      (std::vector<std::string>{"/bin/cp", "-af", board.config, "/tmp/bootmnt" + config}));
        }
    }
}

// Another program has the factory partition mounted on the mount point
// without the lock and keeps it in use: every open fails (busy), and that
// mount stays; neither update takes away a mount in use.
TEST(FactoryUpdate, ForeignMountIsLeftAlone)
{
    ApplianceProfile profile = factory_profile(kGrubBoard);
    PackageSpec pkg;
    pkg.files[".update_vexaboot1"] = PackageFile::with("");
    auto appliance = appliance_with_package(profile, pkg);
    ASSERT_NE(appliance, nullptr);

    RunResult r = run_probe(*appliance, {"--group", "raw-mount", "/dev/vexaboot1", "busy", "/tmp/bootmnt", "grub-update",
                                         "exists", "/tmp/bootmnt/GRUB_VER", "special-update", "exists",
                                         "/tmp/bootmnt/GRUB_VER", "idle", "raw-umount"});

    EXPECT_EQ(probe_lines(r), (std::vector<std::string>{"raw-mount 0", "busy 0", "grub-update -1", "exists 1",
                                                        "special-update -1", "exists 1", "idle 0", "raw-umount 0"}));
    std::vector<std::string> expected = {"err updater.c: Failed to mount factory partition",
                                         "err updater.c: Failed to mount factory partition"};
    for (const std::string& line : five_failed_attempts("Failed to mount factory partition")) {
        expected.push_back(line);
    }
    EXPECT_EQ(leveled_messages(r), expected);
    EXPECT_EQ(r.install_flag_writes, repeated("10", 7));
    expect_boot_device_released(r);
}

}  // namespace
