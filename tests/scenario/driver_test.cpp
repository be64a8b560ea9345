// The update run as the appliance sees it: command line, progress file,
// update log and exit status of the real updater in a simulated appliance.
#include "scenario.h"

#include <map>

using namespace applsim;
using namespace scenario;

namespace {

const char* const kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [[-c rootfs_ready|volume_ready|share_ready][-t upgrade|migrate|restore][-p version file]] [-d vol]",
    " -g: for group update",
    " -c: Do configuration upgrade, give bootup event",
    " -t: Do configuration upgrade, give upgrade type",
    " -p: version file path for '-c' option ",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VexaUpgrade.tar, default to mv hda1.tgz to VexaUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
};

bool has_line(const RunResult& r, const std::string& text)
{
    return !r.syslog_matching(text).empty();
}

}  // namespace

TEST(UpdateRun, NoFlashPackageCompletesWithItsProgressRecordsAndLog)
{
    auto appliance = appliance_with(noflash_package());
    ASSERT_NE(appliance, nullptr);

    RunResult r = appliance->run(polled_updater_request());

    ASSERT_TRUE(r.exited(0)) << r.describe();
    // "C" 100 then "R" 0 leaves the last two blanks of the longer record.
    EXPECT_EQ(r.progress, "R:0:        ");
    std::vector<std::string> seen = polled_records(*appliance);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(is_subsequence(seen, {"A:0", "C:0", "C:70", "C:100", "R:0"}))
        << testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), "R:0");
    EXPECT_EQ(log_texts(r), (std::vector<std::string>{
                                "Start of the update...",
                                "Upgrade from version 5.2.0.5644 to version 6.2.0.25556",
                                "Congratulations!! The update has been completed!!",
                            }));
    EXPECT_TRUE(has_line(r, "==== Skip flash update ===="));
    EXPECT_TRUE(r.mounts_left.empty());
}

TEST(CommandLine, UsageAndRejectedOptions)
{
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string progress;
    } cases[] = {
        {{"-h"}, 0, "A:0:      "},
        {{"-x", "-h", "-c"}, 0, "A:0:      "},  // nothing after -h is looked at
        {{"-c"}, 255, "A:-21:      "},
        {{"-v"}, 255, "A:-21:      "},           // -v without its volume
        {{"-s", "-q", "-h"}, 255, "A:-21:      "},
    };
    auto appliance = appliance_with(noflash_package());
    ASSERT_NE(appliance, nullptr);
    for (const Case& c : cases) {
        std::string name = c.args.front() + "..." + c.args.back();
        RunResult r = appliance->run(updater_request(kPackageDir, c.args));
        ASSERT_TRUE(r.exited(c.exit_code)) << name << "\n" << r.describe();
        // Every run leaves its start in the progress file and the update log.
        EXPECT_EQ(r.progress, c.progress) << name;
        ASSERT_FALSE(log_texts(r).empty()) << name;
        EXPECT_EQ(log_texts(r).back(), "Start of the update...") << name;
        if (c.exit_code == 0) {
            std::vector<std::string> out = lines(r.stdout_text);
            ASSERT_EQ(out.size(), 9u) << r.stdout_text;
            for (size_t i = 0; i < 8; ++i) {
                EXPECT_EQ(out[i + 1], kUsage[i]);
            }
        } else {
            EXPECT_TRUE(has_line(r, "updater: invalid option [?]")) << name << "\n" << r.describe();
            EXPECT_TRUE(r.stdout_text.empty());
        }
    }
}

// The package directory is the program's own directory; a bare program name
// means the folder upd@te of the volume, whose path is cut at 31 characters.
TEST(CommandLine, PackageDirectoryFromTheProgramPathOrTheVolume)
{
    const std::string long_volume = "/v" + std::string(38, 'x');  // 40 characters
    const std::string cut_volume = long_volume.substr(0, 31);
    auto appliance = make_appliance(sample_profile());
    ASSERT_NE(appliance, nullptr);
    put_package(*appliance, noflash_package());
    put_package(*appliance, noflash_package(), cut_volume + "/upd@te");

    struct Case {
        const char* name;
        std::string argv0;
        std::vector<std::string> args;
        std::string package_dir;  // where the run must find its package
    } cases[] = {
        {"bare name, default volume", "updater", {"-r", "/volume1"}, kPackageDir},
        {"bare name, 40-character volume", "updater", {"-r", long_volume}, cut_volume + "/upd@te"},
    };
    // The two packages differ in their "createvolume", so the marker tells
    // which directory the run took its package from.
    const std::map<std::string, std::string> size_of_package = {{kPackageDir, "4096"},
                                                                 {cut_volume + "/upd@te", "8192"}};
    for (const Case& c : cases) {
        for (const auto& [dir, size] : size_of_package) {
            ASSERT_TRUE(appliance->write_file(dir + "/createvolume", size + "\n"));
        }
        RunRequest request = updater_request(kPackageDir, c.args);
        request.argv0 = c.argv0;
        RunResult r = appliance->run(request);
        ASSERT_TRUE(r.exited(0)) << c.name << "\n" << r.describe();
        // The markers of the package's "createvolume" land on the (cut) volume.
        std::string volume = c.args[1].substr(0, 31);
        EXPECT_EQ(appliance->read_file(volume + "/.manutil_volume_size"),
                  "size=" + size_of_package.at(c.package_dir) + "\n\n")
            << c.name;
    }
}

TEST(CommandLine, ProgramPathsThatNameNoEnterableDirectoryEndWithCode3)
{
    auto appliance = appliance_with(noflash_package());
    ASSERT_NE(appliance, nullptr);
    const std::string deep = "/volume1/" + std::string(120, 'd') + "/" + std::string(120, 'e') + "/" +
                             std::string(30, 'f');  // its program path is longer than 255
    ASSERT_TRUE(appliance->install_tree(updater_binary(), deep + "/updater"));
    // The program file in "/" (an empty directory part) is the command line
    // fault matrix's "package directory cannot be entered".
    RunRequest request = updater_request(kPackageDir);
    request.program = deep + "/updater";
    RunResult r = appliance->run(request);
    ASSERT_TRUE(r.exited(3)) << r.describe();
    EXPECT_EQ(r.progress, "A:-3:      ");
    EXPECT_FALSE(r.syslog_matching("fail to chdir, errno = ").empty()) << r.describe();
    EXPECT_EQ(log_texts(r).back(), "Failed to accomplish the update! (errno = 3)");
}

TEST(UpdateLog, EmptiedAtStartOnlyWhenAbove10000Bytes)
{
    struct Case {
        size_t old_size;
        size_t lines_after;  // the old line (if kept) and this run's start line
    } cases[] = {{10000, 2}, {10001, 1}};
    auto appliance = appliance_with(noflash_package());
    ASSERT_NE(appliance, nullptr);
    for (const Case& c : cases) {
        std::string old_log = std::string(c.old_size - 1, 'o') + "\n";
        ASSERT_TRUE(appliance->write_file("/var/log/vexaupdate.log", old_log));
        RunResult r = appliance->run(updater_request(kPackageDir, {"-h"}));
        ASSERT_TRUE(r.exited(0)) << r.describe();
        std::vector<std::string> log = lines(r.update_log.value_or(""));
        ASSERT_EQ(log.size(), c.lines_after) << c.old_size;
        EXPECT_EQ(log_texts(r).back(), "Start of the update...");
        if (c.lines_after == 2) {
            EXPECT_EQ(r.update_log->substr(0, old_log.size()), old_log);
        }
    }
}

TEST(InstallationEnvironment, DisablesNcqAndStillCompletes)
{
    struct Case {
        bool initrd;
        int script_exit;
        bool script_killed;
        bool script_called;
        bool done_logged;
    } cases[] = {
        {false, 0, false, true, true},
        {false, 1, false, true, false},
        {false, 0, true, true, false},
        {true, 0, false, false, false},
    };
    for (const Case& c : cases) {
        ApplianceProfile profile = sample_profile();
        profile.initrd = c.initrd;
        auto appliance = appliance_with(noflash_package(), profile);
        ASSERT_NE(appliance, nullptr);
        StandinBehaviour script;
        script.exit_code = c.script_exit;
        if (c.script_killed) {
            script.extra = {{"kill_self_signal", "15"}};
        }
        ASSERT_TRUE(appliance->configure("J30DisableNCQ.sh", script));

        RunResult r = appliance->run(updater_request());

        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(r.calls["J30DisableNCQ.sh"].size(), c.script_called ? 1u : 0u);
        EXPECT_EQ(has_line(r, "Disable NCQ done"), c.done_logged) << r.describe();
        EXPECT_TRUE(r.mounts_left.empty());
    }
}
