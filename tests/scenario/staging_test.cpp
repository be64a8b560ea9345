// The staging of an update as the appliance sees it: where the root-filesystem
// archive and the package archives end up on the volume, what the progress
// bar shows while the archive is extracted, and what a failed staging leaves.
#include "scenario.h"

#include <algorithm>
#include <sys/wait.h>

using namespace applsim;
using namespace scenario;

namespace {

const std::string kPackage = kPackageDir;

// Every name a staging can leave on /volume1.
const std::vector<std::string> kStagedNames = {
    "VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradePackages", "VexaUpgradeIndexdb.tgz",
    "VexaUpgradeVexahdpackImg.tgz",
};

std::vector<std::string> staged_names(const Appliance& appliance)
{
    std::vector<std::string> found;
    for (const std::string& name : kStagedNames) {
        if (appliance.exists("/volume1/" + name)) {
            found.push_back(name);
        }
    }
    return found;
}

// Announced sizes that add up to 0 make the staging move the archive
// whatever the free space.
void announce_no_sizes(PackageSpec& pkg)
{
    pkg.version.extractsize = "0";
    pkg.version.packageextractsize = "0";
    pkg.version.indexdbextractsize = "0";
    pkg.version.vexahdpackimgextractsize = "0";
}

}  // namespace

// The archive is extracted when the volume keeps 10240 KiB beyond the
// announced sizes, exactly that much included; -x extracts whatever the
// space. (One KiB less, and sizes that add up to 0, move the archive
// instead: rows of the staging fault table, which check the moved archive.)
TEST(Staging, ExtractedByTheVolumeFreeSpace)
{
    constexpr uint64_t kTotal = 1024 + 100 + 20 + 20;  // the announced sizes below
    struct Case {
        const char* name;
        std::vector<std::string> args;
        uint64_t free_kib;
    };
    const Case cases[] = {
        {"exactly the margin", {}, kTotal + 10240},
        {"-x on a nearly full volume", {"-x"}, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageSpec pkg = noflash_package();
        pkg.version.extractsize = "1024";
        pkg.version.packageextractsize = "100";
        pkg.version.indexdbextractsize = "20";
        pkg.version.vexahdpackimgextractsize = "20";
        ApplianceProfile profile = sample_profile();
        profile.volumes[0].image_kib = 32768;
        auto appliance = appliance_with(pkg, profile);
        ASSERT_NE(appliance, nullptr);
        std::optional<std::string> archive = appliance->read_file(kPackage + "/hda1.tgz");
        ASSERT_TRUE(archive.has_value());

        RunRequest request = updater_request(kPackage, c.args);
        request.free_kib["/volume1"] = c.free_kib;
        RunResult r = appliance->run(request);

        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_TRUE(logged(r, "Decompress hda1.tgz to VexaUpgrade.tar")) << r.describe();
        EXPECT_TRUE(r.syslog_matching("Require").empty());
        std::optional<std::string> tar = appliance->read_file("/volume1/VexaUpgrade.tar");
        ASSERT_TRUE(tar.has_value());
        EXPECT_EQ(tar->size(), pkg.hda1_extracted_size);
        EXPECT_FALSE(appliance->exists("/volume1/VexaUpgrade.tar.gz"));
        EXPECT_EQ(appliance->read_file(kPackage + "/hda1.tgz"), archive);  // extraction leaves it
    }
}

// While xz runs, the progress bar shows the extracted share of the announced
// size scaled to 70, about once a second: a third shows 23. It never passes
// 70 and never steps back, also when the archive outgrows its announced size;
// an announced size of 0 shows 0. Every record written is checked (the run's
// trace), and xz stalls at a chosen size until the updater has written the
// progress file twice: the second of those writes looked at the target after
// the stall began (the first may have looked just before it), so it shows
// the stalled size, however slow the machine.
TEST(Staging, ExtractionProgressWhileXzRuns)
{
    struct Case {
        const char* name;
        const char* extractsize;  // KiB; the archive extracts to 3072 KiB
        uint64_t pause_at_byte;   // where xz stalls
        int shown_while_stalled;
        int most_shown;           // the highest record before "C" 70
    };
    const Case cases[] = {
        {"stalled at a third", kAutoSize, 1u << 20, 23, 70},
        {"announced a third of its real size", "1024", 2u << 20, 70, 70},
        {"announced size 0", "0", 1u << 20, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageSpec pkg = noflash_package();
        pkg.hda1_extracted_size = 3u << 20;
        pkg.version.extractsize = c.extractsize;
        ApplianceProfile profile = sample_profile();
        profile.wrapped_tools = {"/usr/bin/xz"};
        auto appliance = appliance_with(pkg, profile);
        ASSERT_NE(appliance, nullptr);
        StandinBehaviour stall;
        stall.extra = {{"pause_at_byte", std::to_string(c.pause_at_byte)},
                       {"resume_after_writes", "2"},
                       {"resume_watch", "/tmp/update.progress"}};
        ASSERT_TRUE(appliance->configure("xz", stall));

        RunResult r = appliance->run(traced_updater_request());

        ASSERT_TRUE(r.exited(0)) << r.describe();
        ASSERT_EQ(r.calls["xz"].size(), 1u);
        std::optional<std::string> tar = appliance->read_file("/volume1/VexaUpgrade.tar");
        EXPECT_EQ(tar ? tar->size() : 0, pkg.hda1_extracted_size);
        std::vector<std::string> written = traced_records(r);
        std::vector<int> shown = stage_numbers(written, 'C');
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << ::testing::PrintToString(written);
        // The staging's start, at least two reports while xz stalled, the end
        // of the extraction and the completed post-action.
        ASSERT_GE(shown.size(), 5u) << ::testing::PrintToString(written);
        EXPECT_EQ(shown.front(), 0);
        EXPECT_EQ(std::vector<int>(shown.end() - 2, shown.end()), (std::vector<int>{70, 100}))
            << ::testing::PrintToString(written);
        std::vector<int> during(shown.begin(), shown.end() - 2);
        EXPECT_LE(*std::max_element(during.begin(), during.end()), c.most_shown) << ::testing::PrintToString(written);
        EXPECT_NE(std::find(during.begin(), during.end(), c.shown_while_stalled), during.end())
            << ::testing::PrintToString(written);
    }
}

// The package archives go to their staged names after the root-filesystem
// archive; a missing one is skipped without a word, a failed move is logged
// and the run still succeeds.
TEST(Staging, PackageArchivesMovedToTheirNames)
{
    const std::vector<std::pair<std::string, std::string>> kArchives = {
        {"packages", "VexaUpgradePackages"},
        {"indexdb.tgz", "VexaUpgradeIndexdb.tgz"},
        {"vexahdpack_img.tgz", "VexaUpgradeVexahdpackImg.tgz"},
    };
    struct Case {
        const char* name;
        std::map<std::string, PackageFile> files;
        int failing_move;                     // 1-based call of mv that fails; 0: none
        std::vector<std::string> moves_tried;  // package names, in order
        std::vector<std::string> staged;
        std::string logged;
    };
    const Case cases[] = {
        {"all three",
         {},
         0,
         {"packages", "indexdb.tgz", "vexahdpack_img.tgz"},
         {"VexaUpgrade.tar", "VexaUpgradePackages", "VexaUpgradeIndexdb.tgz", "VexaUpgradeVexahdpackImg.tgz"},
         ""},
        {"no indexdb.tgz",
         {{"indexdb.tgz", PackageFile::absent()}},
         0,
         {"packages", "vexahdpack_img.tgz"},
         {"VexaUpgrade.tar", "VexaUpgradePackages", "VexaUpgradeVexahdpackImg.tgz"},
         ""},
        {"the move of indexdb.tgz fails",
         {},
         2,
         {"packages", "indexdb.tgz", "vexahdpack_img.tgz"},
         {"VexaUpgrade.tar", "VexaUpgradePackages", "VexaUpgradeVexahdpackImg.tgz"},
         "mv indexdb.tgz to /volume1/VexaUpgradeIndexdb.tgz fail."},
        {"no hda1.tgz",
         {{"hda1.tgz", PackageFile::absent()}},
         0,
         {"packages", "indexdb.tgz", "vexahdpack_img.tgz"},
         {"VexaUpgradePackages", "VexaUpgradeIndexdb.tgz", "VexaUpgradeVexahdpackImg.tgz"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageSpec pkg = noflash_package();
        for (const auto& [name, file] : c.files) {
            pkg.files[name] = file;
        }
        ApplianceProfile profile = sample_profile();
        profile.wrapped_tools = {"/bin/mv"};
        auto appliance = appliance_with(pkg, profile);
        ASSERT_NE(appliance, nullptr);
        std::map<std::string, std::optional<std::string>> before;
        for (const char* name : {"packages/vexa-base.spk", "indexdb.tgz", "vexahdpack_img.tgz"}) {
            before[name] = appliance->read_file(kPackage + "/" + name);
        }
        if (c.failing_move > 0) {
            StandinBehaviour failing;
            failing.fail_on_call = c.failing_move;
            ASSERT_TRUE(appliance->configure("mv", failing));
        }

        RunResult r = appliance->run(traced_updater_request());

        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(r.progress, "R:0:        ");
        // Written before the package archives are moved, and overwritten at
        // once: checked in the run's trace, where no record is missed.
        std::vector<std::string> written = traced_records(r);
        EXPECT_NE(std::find(written.begin(), written.end(), "C:70"), written.end())
            << ::testing::PrintToString(written);
        EXPECT_EQ(staged_names(*appliance), c.staged);
        std::vector<std::vector<std::string>> expected_calls;
        for (const std::string& name : c.moves_tried) {
            std::string staged;
            for (const auto& [archive, staged_name] : kArchives) {
                staged = archive == name ? staged_name : staged;
            }
            expected_calls.push_back({"/bin/mv", "-f", kPackage + "/" + name, "/volume1/" + staged});
        }
        std::vector<std::vector<std::string>> calls;
        for (const StandinCall& call : r.calls["mv"]) {
            calls.push_back(call.argv);
        }
        EXPECT_EQ(calls, expected_calls);
        if (appliance->exists("/volume1/VexaUpgradePackages")) {
            EXPECT_EQ(appliance->read_file("/volume1/VexaUpgradePackages/vexa-base.spk"), before["packages/vexa-base.spk"]);
        }
        if (appliance->exists("/volume1/VexaUpgradeIndexdb.tgz")) {
            EXPECT_EQ(appliance->read_file("/volume1/VexaUpgradeIndexdb.tgz"), before["indexdb.tgz"]);
        }
        if (appliance->exists("/volume1/VexaUpgradeVexahdpackImg.tgz")) {
            EXPECT_EQ(appliance->read_file("/volume1/VexaUpgradeVexahdpackImg.tgz"), before["vexahdpack_img.tgz"]);
        }
        if (c.logged.empty()) {
            EXPECT_TRUE(r.syslog_matching(" fail").empty()) << r.describe();
        } else {
            EXPECT_TRUE(logged(r, c.logged)) << r.describe();
            EXPECT_TRUE(appliance->exists(kPackage + "/indexdb.tgz"));
        }
    }
}

// A package directory whose name a shell would split into several words or
// commands is still one path to every command the update runs: the update
// completes and nothing else runs.
TEST(Staging, HostilePackageDirectoryIsOnePathToTheShell)
{
    struct Case {
        std::string dir;
        bool extracted;
    };
    const Case cases[] = {
        {"/volume1/up d'a;te", true},
        {"/volume1/up d'a;te", false},
        {"/volume1/x;touch /tmp/injected;y", false},
        {"/volume1/x$(touch /tmp/injected)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir + (c.extracted ? ", extracted" : ", moved"));
        PackageSpec pkg = noflash_package();
        if (!c.extracted) {
            announce_no_sizes(pkg);
        }
        ApplianceProfile profile = sample_profile();
        profile.wrapped_tools = {"/bin/mv", "/usr/bin/xz"};
        auto appliance = appliance_with(pkg, profile, c.dir);
        ASSERT_NE(appliance, nullptr);

        RunResult r = appliance->run(polled_updater_request({}, c.dir));

        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(r.progress, "R:0:        ");
        EXPECT_EQ(log_texts(r).back(), "Congratulations!! The update has been completed!!");
        EXPECT_FALSE(appliance->exists("/tmp/injected"));
        std::string archive = c.dir + "/hda1.tgz";
        if (c.extracted) {
            ASSERT_EQ(r.calls["xz"].size(), 1u);
            EXPECT_EQ(r.calls["xz"][0].argv, (std::vector<std::string>{"/usr/bin/xz", "-cd", archive}));
            EXPECT_TRUE(appliance->exists("/volume1/VexaUpgrade.tar"));
        } else {
            ASSERT_FALSE(r.calls["mv"].empty());
            EXPECT_EQ(r.calls["mv"][0].argv,
                      (std::vector<std::string>{"/bin/mv", "-f", archive, "/volume1/VexaUpgrade.tar.gz"}));
            EXPECT_TRUE(appliance->exists("/volume1/VexaUpgrade.tar.gz"));
        }
        EXPECT_TRUE(appliance->exists("/volume1/VexaUpgradePackages/vexa-base.spk"));
        EXPECT_TRUE(appliance->exists("/volume1/VexaUpgradeIndexdb.tgz"));
        // The migration images are copied from the package directory too.
        EXPECT_TRUE(logged(r, "successfully backup image for System Migration in path (/tmpRoot/.vexa/patch)."))
            << r.describe();
    }
}
