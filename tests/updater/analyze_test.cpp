// The eligibility rules on plain records and numbers. The message file and
// the update log they write are in the test program's private /tmp and
// /var/log.
#include "updater/analyze.h"

#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/syslog_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/str_list.h"
#include "updater/progress.h"
#include "updater/run_context.h"
#include "updater/update_log.h"

using namespace test_support;

namespace {

// The file's content, or "<missing>" when there is none.
std::string content_or_missing(const char* path)
{
    // Only a failed read yields the marker, so a file that exists but is empty compares as "" and
    // stays distinct from an absent one.
    std::string content;
    return read_file(path, content) ? content : "<missing>";
}

// The packed version is major * 100 + minor % 100, so 4.3 gives 403 and 4.99 gives 499, the
// numbers the rules table expects after "orgVXMVersion=". The system record is given build phase
// 1.
UPDT_SYSTEM_VERSION system_record(int major, int minor, int build)
{
    UPDT_SYSTEM_VERSION v{};
    strcpy(v.unique, "vexa_x86_dx1215");
    v.major = major;
    v.minor = minor;
    v.version = major * 100 + minor % 100;
    v.build_number = build;
    v.build_phase = 1;
    return v;
}

// Packed like the system record, with the same model identifier so that only the versions differ.
// The patch is given build phase 3.
UPDT_PATCH_VERSION patch_record(int major, int minor, int build)
{
    UPDT_PATCH_VERSION v{};
    strcpy(v.unique, "vexa_x86_dx1215");
    v.major = major;
    v.minor = minor;
    v.version = major * 100 + minor % 100;
    v.build_number = build;
    v.build_phase = 3;
    return v;
}

// Both files are removed before each check, so whatever is found afterwards was written by the
// call under test.
class VersionCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        unlink(UPDATE_MESSAGE_PATH);
        unlink(UPDATE_LOG_PATH);
    }
};

}  // namespace

// Each row fixes the system's version and build and the package's major and build. Major 1 on
// either side is refused with reason 13 before any other rule, even with both flags set.
// Minimum-version refusals (reason 20) also write the message file. Build refusals (reason 10)
// give way to either flag only at an equal build.
TEST_F(VersionCheck, RulesTable)
{
    // A null sentence marks the rows after which the message file must not exist.
    constexpr const char* none = nullptr;
    struct Case {
        const char* name;
        int sys_major, sys_minor, sys_build;
        int new_major, new_build;
        bool network_install, same_build;
        int result, reason;
        const char* sentence;  // the message file's sentence, none: no file
        const char* logged;    // the last syslog line's text
    } cases[] = {
        {"system major 1", 1, 9, 100, 6, 200, false, false, -1, 13, none, "orgMajorVersion=1, patch version: 6"},
        {"package major 1", 6, 0, 100, 1, 200, false, false, -1, 13, none, "orgMajorVersion=6, patch version: 1"},
        {"major 1 also when installing", 1, 0, 100, 6, 200, true, true, -1, 13, none, "orgMajorVersion=1"},
        {"2.0 needs 2.1", 2, 0, 100, 6, 200, false, false, -1, 20, "Please upgrade to VXM 2.1 first.",
         "orgVXMVersion=200"},
        {"2.1 needs 4.3", 2, 1, 100, 6, 200, false, false, -1, 20, "Please upgrade to VXM 4.3 first.",
         "orgVXMVersion=201"},
        {"4.2 needs 4.3", 4, 2, 100, 6, 200, false, false, -1, 20, "Please upgrade to VXM 4.3 first.",
         "orgVXMVersion=402"},
        {"4.3 needs 5.0", 4, 3, 100, 6, 200, false, false, -1, 20, "Please upgrade to VXM 5.0 first.",
         "orgVXMVersion=403"},
        {"4.99 needs 5.0", 4, 99, 100, 6, 200, false, false, -1, 20, "Please upgrade to VXM 5.0 first.",
         "orgVXMVersion=499"},
        {"no minimum when installing", 4, 3, 100, 6, 200, true, false, 0, 0, none,
         "orgBuildNumber = 100, newBuildNumber=200"},
        {"5.0 newer build", 5, 0, 100, 6, 101, false, false, 0, 0, none, "orgBuildNumber = 100, newBuildNumber=101"},
        {"equal build refused", 6, 0, 200, 6, 200, false, false, -1, 10, none,
         "orgBuildNumber = 200, newBuildNumber=200"},
        {"older build refused", 6, 0, 200, 6, 199, false, false, -1, 10, none,
         "orgBuildNumber = 200, newBuildNumber=199"},
        {"equal build when installing", 6, 0, 200, 6, 200, true, false, 0, 0, none, "orgBuildNumber = 200"},
        {"equal build with same-build", 6, 0, 200, 6, 200, false, true, 0, 0, none, "orgBuildNumber = 200"},
        {"older build with both flags", 6, 0, 200, 6, 199, true, true, -1, 10, none, "newBuildNumber=199"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows run inside one test, so the files left by the previous row are cleared by hand.
        SetUp();
        UPDT_SYSTEM_VERSION sys = system_record(c.sys_major, c.sys_minor, c.sys_build);
        // The package minor is always 2; none of the rules tested here depend on it.
        UPDT_PATCH_VERSION patch = patch_record(c.new_major, 2, c.new_build);
        // A sentinel that no rule produces, so the check below can tell whether the call wrote the
        // reason at all.
        int reason = -7;
        // A new capture for each row keeps earlier rows' lines out of this row's text.
        SyslogCapture log;
        EXPECT_EQ(UPDTVersionCheck(&sys, &patch, c.network_install, c.same_build, &reason), c.result);
        std::string lines = log.text();
        // Every logged line is expected to name the source file it came from.
        EXPECT_NE(lines.find(std::string("analyze.cpp:")), std::string::npos) << lines;
        EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
        EXPECT_EQ(reason, c.result == 0 ? -7 : c.reason) << "the reason is written only on refusal";
        if (c.sentence) {
            EXPECT_EQ(content_or_missing(UPDATE_MESSAGE_PATH), std::string("extramsg=\"") + c.sentence + "\"\n");
        } else {
            EXPECT_EQ(content_or_missing(UPDATE_MESSAGE_PATH), "<missing>");
        }
        std::string update_log = content_or_missing(UPDATE_LOG_PATH);
        // The "Upgrade from version" line must be present when the check accepts and absent when
        // it refuses.
        EXPECT_EQ(update_log.find("Upgrade from version") != std::string::npos, c.result == 0) << update_log;
    }
}

// The update log shows major.minor.phase.build. For example, system 5.2 with phase 4 and build
// 5644 reads "5.2.4.5644". The phases are overwritten here to show that they come from the records
// and not from the helpers' defaults.
TEST_F(VersionCheck, AcceptanceLogsBothVersionsInTheUpdateLog)
{
    UPDT_SYSTEM_VERSION sys = system_record(5, 2, 5644);
    sys.build_phase = 4;
    UPDT_PATCH_VERSION patch = patch_record(6, 1, 7321);
    patch.build_phase = 0;
    int reason = 0;
    ASSERT_EQ(UPDTVersionCheck(&sys, &patch, false, false, &reason), 0);
    EXPECT_NE(content_or_missing(UPDATE_LOG_PATH).find("Upgrade from version 5.2.4.5644 to version 6.1.0.7321\n"),
              std::string::npos)
        << content_or_missing(UPDATE_LOG_PATH);
}

// A null record or a null reason pointer is refused with -1. In that case the reason keeps its
// sentinel and no update log is created.
TEST_F(VersionCheck, NullRecordsAreRefusedWithoutAReason)
{
    UPDT_SYSTEM_VERSION sys = system_record(6, 0, 1);
    UPDT_PATCH_VERSION patch = patch_record(6, 0, 2);
    int reason = -7;
    EXPECT_EQ(UPDTVersionCheck(nullptr, &patch, false, false, &reason), -1);
    EXPECT_EQ(UPDTVersionCheck(&sys, nullptr, false, false, &reason), -1);
    EXPECT_EQ(reason, -7);
    EXPECT_EQ(UPDTVersionCheck(&sys, &patch, false, false, nullptr), -1);
    EXPECT_EQ(content_or_missing(UPDATE_LOG_PATH), "<missing>");
}

// The required space is twice the package size in KiB. The sentence shows whole MB of that
// requirement plus one. For example, 1022 KiB / 1024 rounds down to 0, giving "1.00"; 1024 gives
// 2.00; 2097152 gives 2049.00.
TEST(PackageSpace, RequiredSpaceAndItsSentence)
{
    struct Case {
        int64_t package_kib;
        int64_t required_kib;
        const char* shown;
    } cases[] = {
        {1048576, 2097152, "2049.00"},  // an internal volume needs more than 2 GiB
        {0, 0, "1.00"},
        {511, 1022, "1.00"},
        {512, 1024, "2.00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PackageSpaceRequiredKiB(c.package_kib), c.required_kib);
        // The buffer must hold the whole sentence, since only the full text is compared.
        char sentence[256];
        PackageSpaceSentence(sentence, c.required_kib);
        EXPECT_EQ(std::string(sentence),
                  std::string("Insufficient capacity for update. Please make sure the volume has at least ") +
                      c.shown + " MB available.");
    }
    // A size no volume can hold does not overflow into a small requirement.
    EXPECT_LT(PackageSpaceRequiredKiB(std::numeric_limits<int64_t>::max()), 0);
}

namespace {

// Free bytes by path for the scan's callback. A path missing from the map reports 0, which the
// "free space unknown" case relies on.
std::map<std::string, uint64_t> g_avail;
uint64_t fake_avail_bytes(const char* path)
{
    auto it = g_avail.find(path);
    return it == g_avail.end() ? 0 : it->second;
}

}  // namespace

// "listed" counts every path in the list. "external" counts paths that are not a plain /volumeN,
// and only those reached before the walk stops. For example, the last case lists 4 paths but
// counts only /volumeUSB1/usbshare as external. A volume satisfies the requirement only when its
// free whole KiB exceed the requirement strictly.
TEST(PackageSpace, VolumeWalk)
{
    constexpr int64_t required = 2097152;  // KiB
    // The requirement in bytes: exact + 1023 still rounds down to the required KiB, and only exact
    // + 1024 passes.
    constexpr uint64_t exact = required * 1024ull;
    struct Case {
        const char* name;
        std::vector<const char*> paths;
        std::map<std::string, uint64_t> avail;
        PackageVolumeScan expected;
    } cases[] = {
        {"no volumes", {}, {}, {0, 0, false}},
        {"only external volumes", {"/volumeUSB1/usbshare", "/volumeSATA1/satashare", "/volumeX2"},
         {}, {3, 3, false}},
        {"paths that are no volume count as external", {"/volumeusb1", "/volume1abc"}, {}, {2, 2, false}},
        {"exactly the required space is not enough", {"/volume1"}, {{"/volume1", exact}}, {1, 0, false}},
        {"one KiB more is", {"/volume1"}, {{"/volume1", exact + 1024}}, {1, 0, true}},
        {"part of a KiB does not count", {"/volume1"}, {{"/volume1", exact + 1023}}, {1, 0, false}},
        {"free space unknown", {"/volume1"}, {}, {1, 0, false}},
        {"walk stops at the first roomy volume",
         {"/volumeUSB1/usbshare", "/volume1", "/volume2", "/volumeUSB2/usbshare"},
         {{"/volume1", 1024}, {"/volume2", exact * 2}},
         {4, 1, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        STR_LIST* list = list_alloc(1024);
        ASSERT_NE(list, nullptr);
        for (const char* p : c.paths) {
            ASSERT_GE(list_append(&list, p), 0);
        }
        // The scan calls the fake for each volume, so the table must be in place before the run.
        g_avail = c.avail;
        PackageVolumeScan scan = PackageVolumeScanRun(list, required, fake_avail_bytes);
        EXPECT_EQ(scan.listed, c.expected.listed);
        EXPECT_EQ(scan.external, c.expected.external);
        EXPECT_EQ(scan.satisfied, c.expected.satisfied);
        list_free(list);
    }
}

// The earliest refusals come from the package alone.
TEST(Analyze, PackageVersionRefusals)
{
    ScratchDir package;
    // The shared run context is reset before and after use, so no other test sees this scratch
    // package directory.
    UPDTRunContextReset();
    strcpy(g_run.package_dir, package.path().c_str());

    UPDT_PATCH_VERSION patch;
    // A byte pattern that no field holds by chance makes the clearing on the first failure
    // visible.
    memset(&patch, 0x5a, sizeof patch);
    EXPECT_EQ(UPDTAnalyze(false, &patch), 7) << "no VERSION";
    EXPECT_EQ(patch.unique[0], '\0') << "the record is cleared first";
    EXPECT_EQ(patch.extract_size, 0);

    // VERSION carries versions but no model identifier, which moves the refusal from 7 to 9.
    write_file(package / "VERSION", "majorversion=\"6\"\nminorversion=\"1\"\n");
    EXPECT_EQ(UPDTAnalyze(false, &patch), 9) << "no model identifier";
    // A null record gives 7, even though VERSION now exists.
    EXPECT_EQ(UPDTAnalyze(false, nullptr), 7);
    UPDTRunContextReset();
}
