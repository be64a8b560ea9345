// Version records read from VERSION files in a scratch directory used as the
// root or the package directory.
#include "updater/version.h"

#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/syslog_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

using namespace test_support;

namespace {

// One entry of a VERSION text. version_text writes it as key="value" and skips it when its value
// is null, which is how a case removes a key from the base record.
struct Key {
    const char* key;
    const char* value;  // null: the key is left out
};

// Key-value text of `base` with `changes` applied (replace, add or drop).
std::string version_text(std::vector<Key> base, const std::vector<Key>& changes)
{
    // Changes are applied in order. Each change sets the value of every base entry with the same
    // key, or is appended when no entry has that key. base is taken by value, so the shared tables
    // stay untouched.
    for (const Key& change : changes) {
        bool found = false;
        for (Key& k : base) {
            if (strcmp(k.key, change.key) == 0) {
                k.value = change.value;
                found = true;
            }
        }
        if (!found) {
            base.push_back(change);
        }
    }
    // Each kept entry becomes one line, for example majorversion="6". An empty value becomes
    // buildnumber="", which the readers see as a present key.
    std::string text;
    for (const Key& k : base) {
        if (k.value != nullptr) {
            text += std::string(k.key) + "=\"" + k.value + "\"\n";
        }
    }
    return text;
}

// The base installed-system record. It reads as version 602 (6.2), build phase 3 and build 25426,
// and has no unique key, because the model comes from vexainfo.conf.
const std::vector<Key> kSystemVersion = {
    {"majorversion", "6"}, {"minorversion", "2"}, {"buildphase", "3"}, {"buildnumber", "25426"}};

// The base package record. Its last size is above INT32_MAX, so an accepted record shows that
// sizes are read as 64 bits.
const std::vector<Key> kPatchVersion = {
    {"unique", "vexa_x86_dn3000"},
    {"majorversion", "6"},
    {"minorversion", "2"},
    {"buildphase", "3"},
    {"buildnumber", "25556"},
    {"extractsize", "1048576"},
    {"packageextractsize", "2048"},
    {"indexdbextractsize", "0"},
    {"vexahdpackimgextractsize", "123456789012"},
};

// Syslog checks look only for a fragment. An empty expected text is always found, so the accepted
// rows check nothing in the log.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// ---------------------------------------------------------------------------
// The installed system's record: root/etc.defaults/{vexainfo.conf,VERSION}.

namespace {

// One row of ReadsConvertsAndValidates: the changes to kSystemVersion and the expected return,
// reason and log fragment. version and build_phase are compared only when result is 0.
struct SystemCase {
    const char* name;
    std::vector<Key> changes;
    int result;
    int reason;       // when result is -1
    const char* log;  // expected in the syslog lines; {root} stands for the root
    int32_t version;  // when the record is filled (0 for a refused one)
    int32_t build_phase;
};

// Only the first {root} is replaced; 6 is the length of the marker.
std::string with_root(std::string text, const std::string& root)
{
    size_t at = text.find("{root}");
    if (at != std::string::npos) {
        text.replace(at, 6, root);
    }
    return text;
}

}  // namespace

TEST(SystemVersion, ReadsConvertsAndValidates)
{
    // Accepted rows trace the conversion, major*100 + minor%100: 5 and 123 give 523. Values are
    // read as leading numbers, so +7 and 5x give 705, and beta gives 0. A build phase out of range
    // is clamped, while refused rows all give reason 6.
    const SystemCase cases[] = {
        {"6.2", {}, 0, 0, "", 602, 3},
        {"minor above 99 counts mod 100", {{"majorversion", "5"}, {"minorversion", "123"}}, 0, 0, "", 523, 3},
        {"sign and trailing text", {{"majorversion", "+7"}, {"minorversion", "5x"}}, 0, 0, "", 705, 3},
        {"build phase a word", {{"buildphase", "beta"}}, 0, 0, "", 602, 0},
        {"build phase beyond 32 bits", {{"buildphase", "9999999999999999"}}, 0, 0, "", 602, INT32_MAX},
        {"build phase below 32 bits", {{"buildphase", "-999999999999999"}}, 0, 0, "", 602, INT32_MIN},
        {"build number 0", {{"buildnumber", "0"}}, -1, 6,
         "bad buildnumber or version of system in [{root}]: 0, 6, 2", 0, 0},
        {"major 0", {{"majorversion", "0"}}, -1, 6, "bad buildnumber or version of system in [{root}]: 25426, 0, 2",
         0, 0},
        {"negative major", {{"majorversion", "-1"}}, -1, 6, "bad buildnumber or version of system in", 0, 0},
        {"5-digit major", {{"majorversion", "10000"}}, -1, 6,
         "fail to read major version in {root}//etc.defaults/VERSION", 0, 0},
        {"no minor", {{"minorversion", nullptr}}, -1, 6, "fail to read minor version in", 0, 0},
        {"17-character build phase", {{"buildphase", "12345678901234567"}}, -1, 6, "fail to read buildphase in", 0, 0},
        {"9-digit build number", {{"buildnumber", "123456789"}}, -1, 6, "fail to read buildnumber in", 0, 0},
        // Two quotes are a value, an empty one: it reads as build number 0.
        {"empty build number", {{"buildnumber", ""}}, -1, 6,
         "bad buildnumber or version of system in [{root}]: , 6, 2", 0, 0},
    };
    // Each case gets a fresh root, so no file from an earlier case can satisfy a later one.
    for (const SystemCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir root;
        root.make_dirs("etc.defaults");
        // The system record takes its model only from this file; the assertion on v.unique depends
        // on it.
        write_file(root / "etc.defaults/vexainfo.conf", "unique=\"vexa_x86_dn3000\"\n");
        write_file(root / "etc.defaults/VERSION", version_text(kSystemVersion, c.changes));

        UPDT_SYSTEM_VERSION v{};
        // -100 is a value no case expects, so an accepted call that writes reason is caught.
        int reason = -100;
        SyslogCapture log;
        int result = UPDTSystemVersionGet(root.path().c_str(), &v, &reason);
        const std::string lines = log.text();
        // ASSERT stops the case on a wrong result before any field or reason is compared.
        ASSERT_EQ(result, c.result);
        // The expected message joins root and the file path with two slashes, for example
        // {root}//etc.defaults/VERSION.
        EXPECT_TRUE(contains(lines, with_root(c.log, root.path()))) << lines;
        // A refused record is never read by a caller: only a filled one is checked.
        if (c.result == 0) {
            EXPECT_EQ(v.version, c.version);
            EXPECT_EQ(v.build_phase, c.build_phase);
            EXPECT_EQ(reason, -100);
            EXPECT_STREQ(v.unique, "vexa_x86_dn3000");
        } else {
            EXPECT_EQ(reason, c.reason);
        }
    }
}

// Covers the fields the table leaves out: major 6, minor 2 and build 25426, together with 602 =
// 6*100 + 2.
TEST(SystemVersion, FilledRecordHoldsEveryField)
{
    ScratchDir root;
    root.make_dirs("etc.defaults");
    write_file(root / "etc.defaults/vexainfo.conf", "unique=\"vexa_x86_dn3000\"\n");
    write_file(root / "etc.defaults/VERSION", version_text(kSystemVersion, {}));
    UPDT_SYSTEM_VERSION v{};
    int reason = 0;
    ASSERT_EQ(UPDTSystemVersionGet(root.path().c_str(), &v, &reason), 0);
    EXPECT_EQ(v.major, 6);
    EXPECT_EQ(v.minor, 2);
    EXPECT_EQ(v.version, 602);
    EXPECT_EQ(v.build_number, 25426);
    EXPECT_EQ(v.build_phase, 3);
}

TEST(SystemVersion, MissingFilesAndModel)
{
    struct Case {
        const char* name;
        bool has_conf;
        std::string conf;
        bool has_version;
        int reason;
        const char* log;
    };
    // Reason 8 covers every fault in vexainfo.conf, and a 129-character unique is refused the same
    // way as a missing one. A missing VERSION gives 6, the reason for unreadable version keys.
    const Case cases[] = {
        {"no configuration file", false, "", true, 8, "fail to read company in {root}//etc.defaults/vexainfo.conf"},
        {"no unique", true, "supportraid=\"yes\"\n", true, 8, "fail to read company in"},
        {"unique too long", true, "unique=\"" + std::string(129, 'u') + "\"\n", true, 8, "fail to read company in"},
        {"no VERSION", true, "unique=\"vexa_x86_dn3000\"\n", false, 6, "fail to read major version in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir root;
        root.make_dirs("etc.defaults");
        if (c.has_conf) {
            write_file(root / "etc.defaults/vexainfo.conf", c.conf);
        }
        if (c.has_version) {
            write_file(root / "etc.defaults/VERSION", version_text(kSystemVersion, {}));
        }
        UPDT_SYSTEM_VERSION v{};
        int reason = 0;
        SyslogCapture log;
        EXPECT_EQ(UPDTSystemVersionGet(root.path().c_str(), &v, &reason), -1);
        const std::string lines = log.text();
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(contains(lines, with_root(c.log, root.path()))) << lines;
    }
}

// ---------------------------------------------------------------------------
// The package's record: <directory>/VERSION.

namespace {

// One row of the package refusals; log is the expected fragment of the syslog lines.
struct PatchCase {
    const char* name;
    std::vector<Key> changes;
    int reason;       // 0: accepted
    const char* log;  // expected in the syslog lines; {path} stands for the VERSION path
};

}  // namespace

TEST(PatchVersion, RefusesWhatCannotBeReadOrValidated)
{
    // 128 digits are refused as unreadable, while the 20-digit sizes in the accepted test are read
    // and clamped, so the length limit is checked before any conversion.
    const std::string size_128(128, '1');
    const PatchCase cases[] = {
        {"5-digit major", {{"majorversion", "10000"}}, 7, "Fail to read new major version"},
        {"no minor", {{"minorversion", nullptr}}, 7, "Fail to read new minor version"},
        {"no build phase", {{"buildphase", nullptr}}, 7, "Fail to read new build phase"},
        {"9-digit build number", {{"buildnumber", "123456789"}}, 7, "Fail to read new build number"},
        {"no extract size", {{"extractsize", nullptr}}, 7, "Fail to get patch size"},
        {"no package size", {{"packageextractsize", nullptr}}, 7, "Fail to get package size"},
        {"no indexdb size", {{"indexdbextractsize", nullptr}}, 7, "Fail to get indexdb size"},
        {"no vexahdpack size", {{"vexahdpackimgextractsize", nullptr}}, 7, "Fail to get vexahdpack size"},
        {"128-character size", {{"extractsize", size_128.c_str()}}, 7, "Fail to get patch size"},
        {"build number 0", {{"buildnumber", "0"}}, 7, "bad buildnumber or version of patch in [{path}]: 0, 6, 2"},
        {"major 0", {{"majorversion", "0"}}, 7, "bad buildnumber or version of patch in [{path}]: 25556, 0, 2"},
        {"major a word", {{"majorversion", "six"}}, 7, "bad buildnumber or version of patch in"},
    };
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir / "VERSION", version_text(kPatchVersion, c.changes));
        UPDT_PATCH_VERSION v{};
        int reason = 0;
        SyslogCapture log;
        EXPECT_EQ(UPDTPatchVersionGet(dir.path().c_str(), &v, &reason), -1);
        const std::string lines = log.text();
        EXPECT_EQ(reason, c.reason);
        std::string expected = c.log;
        size_t at = expected.find("{path}");
        if (at != std::string::npos) {
            expected.replace(at, 6, dir / "VERSION");
        }
        EXPECT_TRUE(contains(lines, expected)) << lines;
    }
}

TEST(PatchVersion, AcceptedRecordHoldsVersionAndSizes)
{
    struct Case {
        const char* name;
        std::vector<Key> changes;
        int32_t version;
        int64_t extract;
        int64_t package;
        int64_t indexdb;
        int64_t vexahdpack;
    };
    // Sizes are read like leading integers. Twenty nines clamp to INT64_MAX and their negative to
    // INT64_MIN, none reads as 0, and "  -12kB" gives -12 after the blanks are skipped and the
    // suffix is ignored.
    const Case cases[] = {
        {"6.2", {}, 602, 1048576, 2048, 0, 123456789012},
        {"minor 123", {{"majorversion", "5"}, {"minorversion", "123"}}, 523, 1048576, 2048, 0, 123456789012},
        {"sizes beyond 64 bits and words",
         {{"extractsize", "99999999999999999999"},
          {"packageextractsize", "-99999999999999999999"},
          {"indexdbextractsize", "none"},
          {"vexahdpackimgextractsize", "  -12kB"}},
         602, INT64_MAX, INT64_MIN, 0, -12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir / "VERSION", version_text(kPatchVersion, c.changes));
        UPDT_PATCH_VERSION v{};
        // A successful call must leave reason at -100, which no row expects.
        int reason = -100;
        ASSERT_EQ(UPDTPatchVersionGet(dir.path().c_str(), &v, &reason), 0);
        EXPECT_EQ(reason, -100);
        EXPECT_STREQ(v.unique, "vexa_x86_dn3000");
        EXPECT_EQ(v.build_phase, 3);
        EXPECT_EQ(v.build_number, 25556);
        EXPECT_EQ(v.version, c.version);
        EXPECT_EQ(v.extract_size, c.extract);
        EXPECT_EQ(v.package_extract_size, c.package);
        EXPECT_EQ(v.indexdb_extract_size, c.indexdb);
        EXPECT_EQ(v.vexahdpack_img_extract_size, c.vexahdpack);
    }
}

// A package for no model is refused with its own reason and no line.
TEST(PatchVersion, UnusableModelIsReasonNineWithoutALine)
{
    const std::string too_long(129, 'u');
    // The model key is either dropped or made 129 characters long; both must give reason 9.
    const std::vector<std::vector<Key>> changes = {{{"unique", nullptr}}, {{"unique", too_long.c_str()}}};
    for (const auto& change : changes) {
        ScratchDir dir;
        write_file(dir / "VERSION", version_text(kPatchVersion, change));
        UPDT_PATCH_VERSION v{};
        int reason = 0;
        SyslogCapture log;
        EXPECT_EQ(UPDTPatchVersionGet(dir.path().c_str(), &v, &reason), -1);
        // Unlike every other refusal, this one must log nothing at all, so the whole capture is
        // compared with the empty text.
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(reason, 9);
    }
}

// Each kind of unusable VERSION must give reason 7 and a syslog line that names the path in
// brackets.
TEST(PatchVersion, VersionFileMustBeANonEmptyOwnerReadableRegularFile)
{
    enum Kind { kMissing, kEmpty, kNoOwnerRead, kDirectory };
    const Kind kinds[] = {kMissing, kEmpty, kNoOwnerRead, kDirectory};
    for (Kind kind : kinds) {
        SCOPED_TRACE(kind);
        ScratchDir dir;
        const std::string path = dir / "VERSION";
        switch (kind) {
        case kMissing:
            break;
        case kEmpty:
            write_file(path, "");
            break;
        // 0244 gives the owner only write permission, while group and others may read.
        case kNoOwnerRead:
            // Root could read it anyway; the package still does not allow it.
            write_file(path, version_text(kPatchVersion, {}), 0244);
            break;
        case kDirectory:
            // A directory named VERSION exists at the path but is not a regular file.
            dir.make_dirs("VERSION");
            break;
        }
        UPDT_PATCH_VERSION v{};
        int reason = 0;
        SyslogCapture log;
        EXPECT_EQ(UPDTPatchVersionGet(dir.path().c_str(), &v, &reason), -1);
        EXPECT_TRUE(contains(log.text(), "the file [" + path + "]"));
        EXPECT_EQ(reason, 7);
    }
}

// A directory so long that "<directory>/VERSION" would be cut must not read
// the file the cut path happens to name.
TEST(PatchVersion, DirectoryTooLongForThePathIsRefusedNotCut)
{
    ScratchDir scratch;
    const std::string a(200, 'a');
    const std::string b(200, 'b');
    // Counts the scratch path plus a/, b/ and a final slash, so that c brings the directory to
    // exactly 506 characters.
    const size_t used = scratch.path().size() + 1 + a.size() + 1 + b.size() + 1;
    // Stops the test rather than letting 506 - used wrap around when the scratch path is long; it
    // also leaves c at least one character.
    ASSERT_LT(used, 506u);
    const std::string c(506 - used, 'c');
    // Split into three components of at most 200 characters, each well under the usual 255-byte
    // name limit.
    scratch.make_dirs(a + "/" + b + "/" + c);
    const std::string directory = scratch / (a + "/" + b + "/" + c);
    ASSERT_EQ(directory.size(), 506u);
    // "<directory>/VERSION" cut to 511 characters is "<directory>/VERS".
    write_file(directory + "/VERS", version_text(kPatchVersion, {}));

    UPDT_PATCH_VERSION v{};
    int reason = 0;
    EXPECT_EQ(UPDTPatchVersionGet(directory.c_str(), &v, &reason), -1);
    // The refusal uses the same reason 7 as an unreadable VERSION.
    EXPECT_EQ(reason, 7);
}

TEST(VersionRecords, NullArgumentsFailWithoutAReason)
{
    UPDT_SYSTEM_VERSION system{};
    UPDT_PATCH_VERSION patch{};
    int reason = -100;
    EXPECT_EQ(UPDTSystemVersionGet(nullptr, &system, &reason), -1);
    EXPECT_EQ(UPDTSystemVersionGet("/", nullptr, &reason), -1);
    EXPECT_EQ(UPDTSystemVersionGet("/", &system, nullptr), -1);
    EXPECT_EQ(UPDTPatchVersionGet(nullptr, &patch, &reason), -1);
    EXPECT_EQ(UPDTPatchVersionGet("/", nullptr, &reason), -1);
    EXPECT_EQ(UPDTPatchVersionGet("/", &patch, nullptr), -1);
    // Each of the six calls gets one null argument and fails with -1, and none of them writes
    // reason.
    EXPECT_EQ(reason, -100);
}
