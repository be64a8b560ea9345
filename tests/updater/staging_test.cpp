/*
 * Tests the staging stage, which extracts or moves the root archive hda1.tgz and moves the index,
 * image and package archives from the package directory onto the volume under VexaUpgrade names.
 * The choice to extract rests on two helpers tested first: UPDTExtractTotalKib sums the patch's
 * four extract sizes, and UPDTVolumeHasRoomToExtract compares that total with the free space. The
 * StagingRun fixture runs UPDTStaging for real on scratch directories, and UPDTRemoveStagedFiles
 * clears the staged names between cases.
 */
#include "updater/staging.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/files.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/working_dir.h"
#include "tests/updater/package_and_volume.h"
#include "updater/progress.h"
#include "updater/run_context.h"

using namespace test_support;

namespace {

// Only the four sizes that the total adds up are set; every other patch field stays zero.
UPDT_PATCH_VERSION patch_with_sizes(int64_t extract, int64_t package, int64_t indexdb, int64_t img)
{
    UPDT_PATCH_VERSION patch {};
    patch.extract_size = extract;
    patch.package_extract_size = package;
    patch.indexdb_extract_size = indexdb;
    patch.vexahdpack_img_extract_size = img;
    return patch;
}

TEST(StagingDecision, ExtractTotalAddsTheFourSizesWithoutWrapping)
{
    struct Case {
        UPDT_PATCH_VERSION patch;
        int64_t total;
    };
    // INT64_MAX plus 1 stops at INT64_MAX. In the fourth case the exact sum would be INT64_MAX -
    // 1, yet INT64_MAX is expected: a later negative size does not undo the overflow. The last
    // case stops at INT64_MIN.
    const Case cases[] = {
        {patch_with_sizes(1000, 200, 30, 4), 1234},
        {patch_with_sizes(1000, -1000, 0, 0), 0},
        {patch_with_sizes(INT64_MAX, 1, 0, 0), INT64_MAX},
        {patch_with_sizes(INT64_MAX, INT64_MAX, INT64_MIN, 0), INT64_MAX},
        {patch_with_sizes(INT64_MIN, -1, 0, 0), INT64_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UPDTExtractTotalKib(&c.patch), c.total);
    }
    EXPECT_EQ(UPDTExtractTotalKib(nullptr), 0);
}

TEST(StagingDecision, ExtractsOnlyWithTheWholeMarginFree)
{
    const int64_t t = 524288;
    struct Case {
        int64_t total;
        uint64_t free_kib;
        bool extract;
    };
    // The margin is 10240 KiB, so a total of 524288 needs at least 534528 KiB free, and one KiB
    // less is refused. Because free_kib is unsigned, INT64_MAX plus the margin still fits, so the
    // boundary holds even at the largest total.
    const Case cases[] = {
        {t, t + 10239, false},
        {t, t + 10240, true},
        {t, 0, false},
        {0, UINT64_MAX, false},   // nothing announced: nothing to size the room by
        {-5, UINT64_MAX, false},
        {INT64_MAX, static_cast<uint64_t>(INT64_MAX) + 10239, false},
        {INT64_MAX, static_cast<uint64_t>(INT64_MAX) + 10240, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UPDTVolumeHasRoomToExtract(c.total, c.free_kib), c.extract) << c.total << " / " << c.free_kib;
    }
}

// A package directory and a volume in scratch directories. The migration
// image backup mounts the system partition, so it stays out of these tests:
// the run is set up as on a model with a UBI system volume.
class StagingRun : public PackageAndVolume {
protected:
    void SetUp() override
    {
        // Bounds each test at 60 seconds: if a staging command hangs, the default action of
        // SIGALRM ends the test program. TearDown cancels the alarm.
        alarm(60);
        PackageAndVolume::SetUp();
        g_run.support_ubifs_volume = true;
    }
    void TearDown() override
    {
        PackageAndVolume::TearDown();
        alarm(0);
    }

    void make_archive(const std::string& content)
    {
        // The content is xz-compressed even though the name ends in .tgz; extraction decompresses
        // it to VexaUpgrade.tar.
        ASSERT_TRUE(write_xz_file(package_ + "/hda1.tgz", content));
    }

    static std::string progress()
    {
        std::string record;
        read_file(UPDATE_PROGRESS_PATH, record);
        // Keeps only the stage and percentage. In "C:70:      " the search from index 2 finds the
        // colon at 4, which gives "C:70:". If no colon is found, npos + 1 wraps to 0 and the
        // result is empty.
        return record.substr(0, record.find(':', 2) + 1);
    }
};

TEST_F(StagingRun, RootArchiveIsExtractedOrMoved)
{
    const std::string content(64 * 1024, 'h');
    struct Case {
        const char* name;
        bool decompress;
        UPDT_PATCH_VERSION patch;
        bool extracted;
        const char* log;
    };
    // Staging is expected to succeed and reach 70 percent in every case. Sizes of 64 + 1 KiB fit
    // on the scratch volume, INT64_MAX / 2 does not, and all-zero sizes are refused, so the last
    // two cases move the archive unchanged.
    const Case cases[] = {
        {"-x whatever the sizes", true, patch_with_sizes(0, 0, 0, 0), true, "Decompress hda1.tgz to VexaUpgrade.tar"},
        {"room on the volume", false, patch_with_sizes(64, 1, 0, 0), true, "Decompress hda1.tgz to VexaUpgrade.tar"},
        {"no sizes announced", false, patch_with_sizes(0, 0, 0, 0), false, "Bad parameters 0"},
        {"no room", false, patch_with_sizes(INT64_MAX / 2, 0, 0, 0), false, "KB > free space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The archive is rebuilt for each case because a move takes it out of the package
        // directory.
        make_archive(content);
        std::string archive = read_file(pkg("hda1.tgz"));
        g_settings.decompress = c.decompress;
        SyslogCapture log;

        ASSERT_EQ(UPDTStaging(&c.patch), 0);

        EXPECT_NE(log.text().find(c.log), std::string::npos);
        EXPECT_EQ(progress(), "C:70:");
        if (c.extracted) {
            EXPECT_EQ(read_file(vol("VexaUpgrade.tar")), content);
            EXPECT_FALSE(exists(vol("VexaUpgrade.tar.gz")));
        } else {
            EXPECT_EQ(read_file(vol("VexaUpgrade.tar.gz")), archive);
            EXPECT_FALSE(exists(pkg("hda1.tgz")));
            EXPECT_FALSE(exists(vol("VexaUpgrade.tar")));
        }
        // Clears the volume so the next case's existence checks start from nothing.
        UPDTRemoveStagedFiles();
    }
}

// A broken archive fails the staging, and what it had begun to write is gone.
TEST_F(StagingRun, FailingXzFailsAndRemovesWhatWasStaged)
{
    write_file(pkg("hda1.tgz"), "not an xz archive");
    write_file(pkg("indexdb.tgz"), "index");
    // A staged name left by an earlier run is removed by the failure cleanup as well.
    write_file(vol("VexaUpgradeIndexdb.tgz"), "left by an earlier run");
    g_settings.decompress = true;
    SyslogCapture log;

    UPDT_PATCH_VERSION patch = patch_with_sizes(100, 0, 0, 0);
    EXPECT_EQ(UPDTStaging(&patch), -1);

    EXPECT_NE(log.text().find("Fail to move/extract hda1 and packages!!"), std::string::npos);
    EXPECT_FALSE(exists(vol("VexaUpgrade.tar")));
    EXPECT_FALSE(exists(vol("VexaUpgradeIndexdb.tgz")));
    EXPECT_TRUE(exists(pkg("indexdb.tgz")));  // the staging stopped before the packages
}

TEST_F(StagingRun, PackageArchivesMoveWithoutRootArchiveAndDespiteAFailedMove)
{
    scratch_.make_dirs("pkg/packages");
    write_file(pkg("packages/a.vpk"), "package");
    write_file(pkg("indexdb.tgz"), "index");
    write_file(pkg("vexahdpack_img.tgz"), "images");
    // mv cannot put "packages" where a non-empty directory of that name is.
    scratch_.make_dirs("vol/VexaUpgradePackages/packages");
    write_file(vol("VexaUpgradePackages/packages/old"), "old");
    SyslogCapture log;

    UPDT_PATCH_VERSION patch = patch_with_sizes(100, 0, 0, 0);
    // The failed move is only logged: the staging still succeeds, and the index and image archives
    // still reach their staged names.
    ASSERT_EQ(UPDTStaging(&patch), 0);

    EXPECT_NE(log.text().find("mv packages to " + volume_ + "/VexaUpgradePackages fail."), std::string::npos);
    EXPECT_EQ(progress(), "C:70:");
    EXPECT_EQ(read_file(vol("VexaUpgradeIndexdb.tgz")), "index");
    EXPECT_EQ(read_file(vol("VexaUpgradeVexahdpackImg.tgz")), "images");
    EXPECT_FALSE(exists(vol("VexaUpgrade.tar")));
    EXPECT_FALSE(exists(vol("VexaUpgrade.tar.gz")));
}

// The package directory reaches the shell as one word: the update runs and
// nothing else does.
TEST_F(StagingRun, HostilePackageDirectoryRunsNothingElse)
{
    // The name holds spaces, both kinds of quote, a semicolon and a command substitution, so any
    // step that splits or reinterprets it would run touch in the working directory.
    set_package_dir("up date 'x; touch pwned; ' $(touch pwned2) \"y");
    make_archive("root file system");
    write_file(pkg("indexdb.tgz"), "index");
    scratch_.make_dirs("cwd");
    int extracted = -1;
    int moved = -1;
    {
        WorkingDirectory in_cwd(scratch_ / "cwd");
        ASSERT_TRUE(in_cwd.entered());
        // With all sizes zero, the run with decompress on extracts, while the run with it off
        // finds no sizes and moves the archive.
        UPDT_PATCH_VERSION patch {};
        g_settings.decompress = true;
        extracted = UPDTStaging(&patch);
        g_settings.decompress = false;
        make_archive("root file system");
        moved = UPDTStaging(&patch);
    }

    EXPECT_EQ(extracted, 0);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(read_file(vol("VexaUpgrade.tar")), "root file system");
    // Both root archive names exist because nothing is removed between the two runs.
    EXPECT_TRUE(exists(vol("VexaUpgrade.tar.gz")));
    EXPECT_EQ(read_file(vol("VexaUpgradeIndexdb.tgz")), "index");
    EXPECT_FALSE(exists(scratch_ / "cwd/pwned"));
    EXPECT_FALSE(exists(scratch_ / "cwd/pwned2"));
}

TEST_F(StagingRun, RemoveStagedFilesTakesOnlyTheStagedNames)
{
    // VexaUpgrade.tar.old and keep.me sit on the same volume but are not staged names, so they
    // must survive the cleanup.
    for (const char* name : {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradeIndexdb.tgz",
                             "VexaUpgradeVexahdpackImg.tgz", "VexaUpgrade.tar.old", "keep.me"}) {
        write_file(vol(name), name);
    }
    // A nested directory checks that VexaUpgradePackages is removed together with its contents.
    scratch_.make_dirs("vol/VexaUpgradePackages/sub");
    write_file(vol("VexaUpgradePackages/sub/a.vpk"), "package");

    UPDTRemoveStagedFiles();
    UPDTRemoveStagedFiles();  // nothing left to remove is no failure

    for (const char* name : {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradePackages",
                             "VexaUpgradeIndexdb.tgz", "VexaUpgradeVexahdpackImg.tgz"}) {
        EXPECT_FALSE(exists(vol(name))) << name;
    }
    EXPECT_TRUE(exists(vol("VexaUpgrade.tar.old")));
    EXPECT_TRUE(exists(vol("keep.me")));
}

}  // namespace
