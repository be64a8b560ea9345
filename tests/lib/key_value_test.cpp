/*
 * Tests the key/value library from its string helpers up to whole-file updates. The get and
 * rewrite cores read tmpfile streams; get_from seeds the caller's buffer with "PREV" and the error
 * record with kMarkerCode, so each case can tell whether a call wrote the buffer or set an error
 * code, and rewrite collects output in an open_memstream buffer. The file tests check that
 * file_set_key_value renames a temporary copy over the target and that failures leave the old file
 * and no temporary behind. The chown, mount and chroot calls need root.
 */
#include "lib/error.h"
#include "lib/key_value.h"
#include "tests/support/child.h"
#include "tests/support/failing_stream.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace test_support;

namespace {

// Success cases expect this code to survive the call, showing the call left the error record
// alone.
constexpr uint32_t kMarkerCode = 0x4242;
void set_marker_record() { error_set(kMarkerCode, "marker", 7); }

// A stream holding `text`, for the stream cores.
FILE* stream_of(const std::string& text)
{
    // The text is written and the stream rewound so the reader starts at its first byte; a failed
    // tmpfile gives null.
    FILE* f = tmpfile();
    if (f != nullptr) {
        fwrite(text.data(), 1, text.size(), f);
        rewind(f);
    }
    return f;
}

struct GetResult {
    int result;
    // Holds the text up to the first NUL, so "PREV" means the call never wrote the buffer.
    std::string value;  // the buffer afterwards
    uint32_t code;      // the error record afterwards
};

// A size of zero or less passes a null buffer, which is how the size-only and bad-size cases are
// asked; the marker goes in just before the call so only that call can change the error code.
GetResult get_from(const std::string& text, const char* key, int size, int flags = 0)
{
    FILE* in = stream_of(text);
    std::string buffer(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        // Copying at most size-1 bytes keeps the last zero byte from the constructor, so with size
        // 5 the buffer holds "PREV" and a terminator.
        strncpy(buffer.data(), "PREV", buffer.size() - 1);  // shows whether it was touched
    }
    set_marker_record();
    GetResult r;
    r.result = key_value_stream_get(in, key, size > 0 ? buffer.data() : nullptr, size, flags);
    r.value = size > 0 ? std::string(buffer.c_str()) : "";
    r.code = error_code_get();
    fclose(in);
    return r;
}

struct RewriteResult {
    int result;
    std::string output;
};

// The input goes through key_value_stream_rewrite into a memory stream and comes back as a string
// with the call's result.
RewriteResult rewrite(const std::string& text, const char* key, const char* value, const char* format)
{
    FILE* in = stream_of(text);
    char* out_text = nullptr;
    size_t out_size = 0;
    FILE* out = open_memstream(&out_text, &out_size);
    RewriteResult r;
    r.result = key_value_stream_rewrite(in, out, key, value, format);
    // The memory stream fills out_text and out_size only when flushed or closed, so it must be
    // closed before they are read.
    fclose(out);
    fclose(in);
    r.output.assign(out_text, out_size);
    free(out_text);
    return r;
}

}  // namespace

// Only space, tab, CR and LF are trimmed (\v and \f stay), then one pair of double quotes goes
// only when it wraps the whole trimmed text; blanks inside the quotes survive, as " x " shows. The
// result is the length written, and 32 bytes hold every case.
TEST(StringTrimSpace, BlanksAndOnePairOfDoubleQuotes)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  value \t\r\n", "value"},
        {"\"6\"", "6"},
        {"\"\"", ""},
        {"\"", "\""},
        {"\"abc", "\"abc"},
        {"abc\"", "abc\""},
        {"\"\"x\"\"", "\"x\""},
        {"a \"b\" c", "a \"b\" c"},
        {" \" x \" ", " x "},
        {"'single'", "'single'"},
        {"\vv\f", "\vv\f"},
        {" \t\r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string in_place = c.in;
        EXPECT_EQ(string_trim_space(in_place.data(), nullptr), static_cast<int>(strlen(c.out))) << c.in;
        EXPECT_STREQ(in_place.c_str(), c.out) << c.in;

        std::string source = c.in;
        char destination[32];
        // Filling with 'x' shows that the call writes its own terminator.
        memset(destination, 'x', sizeof destination);
        EXPECT_EQ(string_trim_space(source.data(), destination), static_cast<int>(strlen(c.out))) << c.in;
        EXPECT_STREQ(destination, c.out) << c.in;
        EXPECT_EQ(source, c.in) << "a separate destination leaves the source alone";
    }
}

// A destination starting inside the source, from the second byte to its terminator, is refused
// without touching the text; the source itself as destination counts as trimming in place.
TEST(StringTrimSpace, RefusesNullSourceAndADestinationInsideTheSource)
{
    char text[] = "  abc  ";
    set_marker_record();
    EXPECT_EQ(string_trim_space(nullptr, text), -1);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
    for (size_t offset : {size_t{1}, size_t{4}, strlen(text)}) {
        set_marker_record();
        EXPECT_EQ(string_trim_space(text, text + offset), -1) << offset;
        EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
        EXPECT_STREQ(text, "  abc  ");
    }
    EXPECT_EQ(string_trim_space(text, text), 3);  // the source itself is trimming in place
    EXPECT_STREQ(text, "abc");
}

// Works like strsep but never returns an empty field: the leading "==", the "==" between and the
// trailing "=" yield nothing. After the last field the cursor becomes null, and a null cursor,
// cursor pointer or delimiter set gives null.
TEST(StringSepNonempty, SkipsEmptyFieldsAndCutsInPlace)
{
    char text[] = "==a==bc=";
    char* cursor = text;
    EXPECT_STREQ(string_sep_nonempty(&cursor, "="), "a");
    EXPECT_STREQ(string_sep_nonempty(&cursor, "="), "bc");
    EXPECT_EQ(string_sep_nonempty(&cursor, "="), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(string_sep_nonempty(&cursor, "="), nullptr);
    EXPECT_EQ(string_sep_nonempty(nullptr, "="), nullptr);
    char other[] = "x";
    char* c2 = other;
    EXPECT_EQ(string_sep_nonempty(&c2, nullptr), nullptr);
}

// The line is cut by writing a NUL at its first '=', and the first nonempty field, trimmed and
// unquoted, is compared with the key case by case. A line with no '=' is compared whole. Lines
// starting '#' or ';' in the first column are left uncut and never match, but a leading blank
// makes " #key" an ordinary line. In "==key=v=w" the first '=' sits at the start, so the line
// becomes empty while "key" still matches.
TEST(FileLineKeyMatch, MatchesTheTrimmedKeyAndCutsTheLineAtItsFirstEquals)
{
    struct Case {
        const char* line;
        const char* key;
        int match;
        const char* line_after;
    } cases[] = {
        {"  key = value\n", "key", 1, "  key "},
        {"\"key\"=v\n", "key", 1, "\"key\""},
        {"==key=v=w\n", "key", 1, ""},
        {"key\n", "key", 1, "key\n"},
        {"key2=v\n", "key", 0, "key2"},
        {"Key=v\n", "key", 0, "Key"},
        {"#key=v\n", "key", 0, "#key=v\n"},
        {";key=v\n", "key", 0, ";key=v\n"},
        {" #key=v\n", "key", 0, " #key"},
        {"====\n", "key", 0, ""},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        EXPECT_EQ(file_line_key_match(line.data(), c.key), c.match) << c.line;
        EXPECT_STREQ(line.c_str(), c.line_after) << c.line;
    }
    // Null line or key gives 0, the same as no match; only the error code set to
    // ERROR_BAD_PARAMETER tells them apart.
    set_marker_record();
    char line[] = "k=v";
    EXPECT_EQ(file_line_key_match(nullptr, "k"), 0);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
    set_marker_record();
    EXPECT_EQ(file_line_key_match(line, nullptr), 0);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
}

// The result is the buffer size the value needs, its length plus the terminator: "6" gives 2,
// "a=b" gives 4 and the 25-character last line gives 26. The first line naming the key decides, so
// "k" followed by "k=v" finds nothing and duplicates give the first value. "k=" counts as absent
// while "k =   " gives an empty value with result 1. ERROR_NOT_FOUND is set only when the result
// is 0.
TEST(KeyValueGet, LineGrammar)
{
    struct Case {
        const char* text;
        int result;
        const char* value;  // buffer afterwards ("PREV" when untouched)
    } cases[] = {
        {"k=\"6\"\n", 2, "6"},
        {"k=a=b\n", 4, "a=b"},
        {"==k=v\n", 2, "v"},
        {"  k  =  v  \n", 2, "v"},
        {"\tk\t=\t\"v w\"\t\r\n", 4, "v w"},
        {"k=\"\"\n", 1, ""},
        {"k =   \n", 1, ""},
        {"k=\"abc\n", 5, "\"abc"},
        {"k='v'\n", 4, "'v'"},
        {"k=\vv\n", 3, "\vv"},
        {"x=1\nk=last line without newline", 26, "last line without newline"},
        {"k=first\nk=second\n", 6, "first"},
        {"#k=v\n", 0, "PREV"},
        {";k=v\n", 0, "PREV"},
        {" #k=v\n", 0, "PREV"},
        {"k=\n", 0, "PREV"},
        {"k\n", 0, "PREV"},
        {"k\nk=v\n", 0, "PREV"},
        {"K=v\nkk=v\n", 0, "PREV"},
        {"", 0, "PREV"},
    };
    for (const auto& c : cases) {
        GetResult r = get_from(c.text, "k", 64);
        EXPECT_EQ(r.result, c.result) << c.text;
        EXPECT_EQ(r.value, c.value) << c.text;
        EXPECT_EQ(r.code, c.result == 0 ? ERROR_NOT_FOUND : kMarkerCode) << c.text;
    }
}

// The result is the size the value needs with its terminator: "abcde" needs 6, so a 5-byte buffer
// gives -1 with ERROR_BUFFER_TOO_SMALL and is not written, while 6 fits. Size 0 with no buffer
// just reports that 6. KEY_VALUE_LAST_MATCH picks the last "bb", other flag bits keep the first
// match, and negative flags or size are refused.
TEST(KeyValueGet, BufferSizeRules)
{
    const std::string five = "k=\"abcde\"\n";
    const std::string version = "majorversion=\"6\"\n";
    struct Case {
        const char* name;
        std::string text;
        int size;
        int flags;
        int result;
        const char* value;
        uint32_t code;
    } cases[] = {
        {"quoted digit into 5 bytes", version, 5, 0, 2, "6", kMarkerCode},
        {"value does not fit", five, 5, 0, -1, "PREV", ERROR_BUFFER_TOO_SMALL},
        {"value fits exactly", five, 6, 0, 6, "abcde", kMarkerCode},
        {"size only", five, 0, 0, 6, "", kMarkerCode},
        {"size only, absent key", "x=1\n", 0, 0, 0, "", ERROR_NOT_FOUND},
        {"last match", "k=a\nk=bb\nx=1\n", 8, KEY_VALUE_LAST_MATCH, 3, "bb", kMarkerCode},
        {"other flag bits ignored", "k=a\nk=bb\n", 8, 0x6, 2, "a", kMarkerCode},
        {"negative flags", five, 8, -1, -1, "PREV", ERROR_BAD_PARAMETER},
        {"negative size", five, -1, 0, -1, "", ERROR_BAD_PARAMETER},
    };
    for (const auto& c : cases) {
        // The version text is looked up by its own key; every other text by "k".
        GetResult r = get_from(c.text, c.text == version ? "majorversion" : "k", c.size, c.flags);
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.value, c.value) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
    }

    // A positive size with no buffer, a null key, a null stream and a negative size each fail
    // before "abc" is touched.
    FILE* in = stream_of(five);
    char small[4] = "abc";
    set_marker_record();
    EXPECT_EQ(key_value_stream_get(in, "k", nullptr, 3, 0), -1) << "a size without a buffer";
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
    EXPECT_EQ(key_value_stream_get(in, nullptr, small, 4, 0), -1);
    EXPECT_EQ(key_value_stream_get(nullptr, "k", small, 4, 0), -1);
    EXPECT_EQ(key_value_stream_get(in, "k", small, -4, 0), -1);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
    EXPECT_STREQ(small, "abc");
    fclose(in);
}

// Line length has no fixed limit: a 3 MiB line is skipped and the 2 MiB value gives 2097152 + 1,
// fills a buffer of exactly that size, and fails whole in 129 bytes, leaving "PREV".
TEST(KeyValueGet, MegabyteLinesAreReadWholeAndNeverCut)
{
    const std::string big_value(2 << 20, 'v');
    const std::string text = std::string(3 << 20, 'j') + "=junk\n" + "k=" + big_value + "\n";

    EXPECT_EQ(get_from(text, "k", 0).result, static_cast<int>(big_value.size()) + 1);
    GetResult fits = get_from(text, "k", static_cast<int>(big_value.size()) + 1);
    EXPECT_EQ(fits.result, static_cast<int>(big_value.size()) + 1);
    EXPECT_TRUE(fits.value == big_value);
    GetResult cut = get_from(text, "k", 129);
    EXPECT_EQ(cut.result, -1);
    EXPECT_EQ(cut.value, "PREV");
    EXPECT_EQ(cut.code, ERROR_BUFFER_TOO_SMALL);
}

// A read error in the middle of the matching line: the line reader hands
// out the part it read, and a value taken from it would be a cut number.
// Only a line read whole may answer.
TEST(KeyValueGet, ALineCutByAReadErrorGivesNoValue)
{
    const std::string text = "majorversion=\"6\"\nbuildnumber=\"25426\"\nextractsize=\"1048576\"\n";
    const size_t line_end = text.find("extractsize");
    struct Case {
        size_t fail_at;
        int result;
        const char* value;
        uint32_t code;
    } cases[] = {
        {line_end - 4, -1, "PREV", ERROR_READ_FAILED},  // "buildnumber=\"254"
        {line_end - 1, -1, "PREV", ERROR_READ_FAILED},  // the newline missing
        {line_end, 6, "25426", kMarkerCode},             // the line read whole
        {3, -1, "PREV", ERROR_READ_FAILED},             // before the line
    };
    for (const Case& c : cases) {
        // Reads of this stream fail once they reach byte fail_at of the text; line_end is where
        // the buildnumber line's newline has just been read.
        FailingStream in(text, c.fail_at);
        ASSERT_NE(in.get(), nullptr);
        char buffer[16] = "PREV";
        set_marker_record();
        EXPECT_EQ(key_value_stream_get(in.get(), "buildnumber", buffer, sizeof buffer, 0), c.result) << c.fail_at;
        EXPECT_STREQ(buffer, c.value) << c.fail_at;
        EXPECT_EQ(error_code_get(), c.code) << c.fail_at;
    }
}

// The value "vexa_x86" has 8 characters, so the call returns 9.
TEST(FileGetKeyValue, ReadsFilesAndFailsOnWhatIsNotAReadableFile)
{
    ScratchDir dir;
    // The directory must be searchable for the other user so the open fails on the file's mode,
    // not on the path.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string conf = dir / "vexainfo.conf";
    ASSERT_TRUE(write_file(conf, "unique=\"vexa_x86\"\nsecret=1\n", 0600));
    char value[32] = "PREV";

    EXPECT_EQ(file_get_key_value(conf.c_str(), "unique", value, sizeof value, 0), 9);
    EXPECT_STREQ(value, "vexa_x86");

    struct Case {
        const char* name;
        std::string path;
        const char* key;
        uint32_t code;
    } cases[] = {
        {"missing file", dir / "missing", "unique", ERROR_OPEN_FAILED},
        {"directory", dir.path(), "unique", ERROR_OPEN_FAILED},
        {"null key", conf, nullptr, ERROR_BAD_PARAMETER},
    };
    for (const auto& c : cases) {
        strcpy(value, "PREV");
        set_marker_record();
        EXPECT_EQ(file_get_key_value(c.path.c_str(), c.key, value, sizeof value, 0), -1) << c.name;
        EXPECT_EQ(error_code_get(), c.code) << c.name;
        EXPECT_STREQ(value, "PREV") << c.name;
    }
    EXPECT_EQ(file_get_key_value(nullptr, "unique", value, sizeof value, 0), -1);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);

    // A file the caller may not read.
    EXPECT_EQ(run_as_nobody([&conf] {
                  char v[32];
                  return file_get_key_value(conf.c_str(), "secret", v, sizeof v, 0) == -1 &&
                                 error_code_get() == ERROR_OPEN_FAILED
                             ? 0
                             : 1;
              }),
              0);
}

// The first match keeps its text up to the cut '=' and gets "=new" (or the format when given);
// later matches, tabbed or quoted, are dropped, while comments, blank lines, CRs and non-ASCII
// bytes pass unchanged. With no match the line is appended, after a newline when the text lacks
// one. "==k=old" cuts to an empty key part, so the key itself is written.
TEST(KeyValueRewrite, SetsTheFirstMatchInPlaceAndKeepsEverythingElseByteForByte)
{
    const char* msg_format = "%s=\"%s\"\n";
    struct Case {
        const char* name;
        std::string in;
        const char* key;
        const char* format;
        std::string out;
    } cases[] = {
        {"in place, duplicates dropped, comments kept",
         "# header = x\n; k=commented\n  k = old\nother=1\nk=dup\n\n  #k=x\n \tk\t=\"dup2\"\r\nlast=2\xff\r\n", "k",
         nullptr, "# header = x\n; k=commented\n  k =new\nother=1\n\n  #k=x\nlast=2\xff\r\n"},
        {"quoted key kept as it stands", "\"k\" = 1\n", "k", nullptr, "\"k\" =new\n"},
        {"message file format", "extramsg=\"old\"\n", "extramsg", msg_format, "extramsg=\"new\"\n"},
        {"appended after a line without newline", "a=1\nb=2", "extramsg", msg_format,
         "a=1\nb=2\nextramsg=\"new\"\n"},
        {"appended after a complete last line", "a=1\n", "k", nullptr, "a=1\nk=new\n"},
        {"empty file", "", "k", nullptr, "k=new\n"},
        {"match without equals", "x=1\n  k \nz=1\n", "k", nullptr, "x=1\n  k =new\nz=1\n"},
        {"match with empty value", "k=\n", "k", nullptr, "k=new\n"},
        {"leading equals keep the key", "==k=old\n", "k", nullptr, "k=new\n"},
        {"comment lookalike is not the key", "#k=1\n", "k", nullptr, "#k=1\nk=new\n"},
    };
    for (const auto& c : cases) {
        RewriteResult r = rewrite(c.in, c.key, "new", c.format);
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_EQ(r.output, c.out) << c.name;
    }
}

// Both 3 MiB lines are copied whole and the last one keeps its missing newline, since the key was
// set in place.
TEST(KeyValueRewrite, MegabyteLinesAreCopiedWhole)
{
    const std::string big(3 << 20, 'x');
    const std::string in = "a=" + big + "\nk=old\n" + big;
    RewriteResult r = rewrite(in, "k", "new", nullptr);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.output == "a=" + big + "\nk=new\n" + big);
}

TEST(KeyValueRewrite, ReadErrorAndBadArgumentsFail)
{
    ScratchDir dir;
    // fopen of a directory for reading succeeds on Linux, but each read fails with EISDIR.
    FILE* unreadable = fopen(dir.path().c_str(), "r");  // a directory: every read fails
    ASSERT_NE(unreadable, nullptr);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    set_marker_record();
    EXPECT_EQ(key_value_stream_rewrite(unreadable, out, "k", "v", nullptr), -1);
    EXPECT_EQ(error_code_get(), ERROR_WRITE_FAILED);
    set_marker_record();
    // A null value is refused with ERROR_BAD_PARAMETER before any reading.
    EXPECT_EQ(key_value_stream_rewrite(unreadable, out, "k", nullptr, nullptr), -1);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
    EXPECT_EQ(key_value_stream_rewrite(nullptr, out, "k", "v", nullptr), -1);
    EXPECT_EQ(key_value_stream_rewrite(unreadable, nullptr, "k", "v", nullptr), -1);
    fclose(out);
    free(text);
    fclose(unreadable);
}

// A missing file is created and returns 1; the second key is appended with the default form, and
// no temporary name stays in the directory.
TEST(FileSetKeyValue, CreatesAMissingFile)
{
    ScratchDir dir;
    const std::string path = dir / "update.message";
    EXPECT_EQ(file_set_key_value(path.c_str(), "extramsg", "Done", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(read_file(path), "extramsg=\"Done\"\n");
    EXPECT_EQ(file_set_key_value(path.c_str(), "size", "42", nullptr), 1);
    EXPECT_EQ(read_file(path), "extramsg=\"Done\"\nsize=42\n");
    EXPECT_EQ(dir_entries(dir.path()), std::set<std::string>{"update.message"});
}

TEST(FileSetKeyValue, ReplacesTheFileKeepingOwnerGroupAndModeBits)
{
    ScratchDir dir;
    // Setuid, setgid and sticky bits are included, and the owner 1234:5678 is set with chown, so
    // the replacement must copy mode, owner and group rather than take defaults.
    for (mode_t mode : {0600, 0444, 04755, 02710, 07751}) {
        const std::string path = dir / "conf";
        ASSERT_TRUE(write_file(path, "# keep\nk=old\n", 0600));
        ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);

        ASSERT_EQ(file_set_key_value(path.c_str(), "k", "new", nullptr), 1) << std::oct << mode;
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(read_file(path), "# keep\nk=new\n");
        EXPECT_EQ(after.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 5678u);
        // A new inode shows a fresh file was renamed over the name instead of the old one being
        // rewritten.
        EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten in place";
        EXPECT_EQ(dir_entries(dir.path()), std::set<std::string>{"conf"}) << "no temporary file left";
        // Removing the file lets each mode start from a fresh file.
        unlink(path.c_str());
    }
}

TEST(FileSetKeyValue, FailuresLeaveTheOldFileAndNoTemporaryFile)
{
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string original = "# conf\nk=old\n";

    // The target is a directory.
    ASSERT_EQ(mkdir((dir / "target_dir").c_str(), 0755), 0);
    set_marker_record();
    EXPECT_EQ(file_set_key_value((dir / "target_dir").c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(error_code_get(), ERROR_OPEN_FAILED);
    EXPECT_TRUE(dir_entries(dir / "target_dir").empty());

    // Null arguments.
    for (int which = 0; which < 3; ++which) {
        // The path "/nonexistent/x" cannot be opened, so ERROR_BAD_PARAMETER shows the null checks
        // run before any open.
        const char* path = which == 0 ? nullptr : "/nonexistent/x";
        const char* key = which == 1 ? nullptr : "k";
        const char* value = which == 2 ? nullptr : "v";
        set_marker_record();
        EXPECT_EQ(file_set_key_value(path, key, value, nullptr), -1) << which;
        EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER) << which;
    }

    // The directory refuses the temporary file.
    const std::string locked = dir / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    const std::string in_locked = locked + "/conf";
    ASSERT_TRUE(write_file(in_locked, original, 0644));
    // With the directory at 0555 another user can read conf but cannot create the temporary file
    // beside it.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    EXPECT_EQ(run_as_nobody([&in_locked] {
                  return file_set_key_value(in_locked.c_str(), "k", "v", nullptr) == -1 &&
                                 error_code_get() == ERROR_OPEN_FAILED
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(read_file(in_locked), original);
    EXPECT_EQ(dir_entries(locked), std::set<std::string>{"conf"});

    // An existing file that cannot be read is neither emptied nor replaced.
    const std::string write_only = dir / "write_only";
    // Mode 0200 lets the owner write but not read, so the value cannot be copied, and the file
    // must not be emptied or replaced.
    ASSERT_TRUE(write_file(write_only, original, 0200));
    ASSERT_EQ(chown(write_only.c_str(), 65534, 65534), 0);
    EXPECT_EQ(run_as_nobody([&write_only] {
                  return file_set_key_value(write_only.c_str(), "k", "v", nullptr) == -1 &&
                                 error_code_get() == ERROR_OPEN_FAILED
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(read_file(write_only), original);

    // A link at the name (the message file lives in "/tmp") is neither
    // followed nor replaced, whether its target exists or not.
    const std::string target = dir / "passwd";
    ASSERT_TRUE(write_file(target, original, 0644));
    // Both a link to an existing file and a dangling link are refused; the link stays a link and
    // the dangling target is never created.
    for (const std::string& pointed : {target, dir / "created"}) {
        const std::string link = dir / "message";
        unlink(link.c_str());
        ASSERT_EQ(symlink(pointed.c_str(), link.c_str()), 0);
        set_marker_record();
        EXPECT_EQ(file_set_key_value(link.c_str(), "k", "v", nullptr), -1) << pointed;
        EXPECT_EQ(error_code_get(), ERROR_OPEN_FAILED) << pointed;
        struct stat st {};
        EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << pointed;
    }
    EXPECT_EQ(read_file(target), original);
    EXPECT_FALSE(exists(dir / "created"));
}

TEST(FileSetKeyValue, FullFilesystemAndFailedRenameLeaveTheOldFile)
{
    ScratchDir dir;
    const std::string small = dir / "small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    // The old file is over 40000 bytes and the new value 30000, so both copies together pass 65536
    // bytes and the temporary file cannot be written on the 64k tmpfs.
    const std::string original = "# padding " + std::string(40000, 'p') + "\nk=old\n";

    // No room for the new copy beside the old one.
    EXPECT_EQ(run_in_private_mounts([&] {
                  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
                      // kSetupFailed separates a broken setup from a wrong result; 1, 2 and 3 tell
                      // which check failed.
                      return kSetupFailed;
                  }
                  const std::string path = small + "/conf";
                  if (!write_file(path, original)) {
                      return kSetupFailed;
                  }
                  if (file_set_key_value(path.c_str(), "k", std::string(30000, 'n').c_str(), nullptr) != -1) {
                      return 1;
                  }
                  if (error_code_get() != ERROR_WRITE_FAILED) {
                      return 2;
                  }
                  if (read_file(path) != original || dir_entries(small) != std::set<std::string>{"conf"}) {
                      return 3;
                  }
                  return 0;
              }),
              0);

    // The target is a mount point: the rename cannot replace it.
    const std::string target = dir / "target";
    const std::string other = dir / "other";
    ASSERT_TRUE(write_file(target, "k=target\n"));
    ASSERT_TRUE(write_file(other, original));
    EXPECT_EQ(run_in_private_mounts([&] {
                  // Renaming onto a mount point fails, so the call must return ERROR_RENAME_FAILED
                  // and remove its temporary file, leaving the three names.
                  if (mount(other.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                      return kSetupFailed;
                  }
                  if (file_set_key_value(target.c_str(), "k", "new", nullptr) != -1) {
                      return 1;
                  }
                  if (error_code_get() != ERROR_RENAME_FAILED) {
                      return 2;
                  }
                  if (read_file(target) != original ||
                      dir_entries(dir.path()) != std::set<std::string>{"small", "target", "other"}) {
                      return 3;
                  }
                  return 0;
              }),
              0);
    // The bind mount existed only inside the child, so here the name shows its own content again.
    EXPECT_EQ(read_file(target), "k=target\n");
}

TEST(FileSetKeyValue, TemporaryNameLongerThanItsBufferIsRefused)
{
    ScratchDir dir;
    // A directory chain that brings the file's path close to the 4095
    // characters its temporary name ("PATH.XXXXXX") may have.
    std::string base = dir.path();
    // Components of 200 characters stay under the 255-byte name limit while the chain grows close
    // to 3900.
    while (base.size() + 201 < 3900) {
        base += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    }
    // With ".XXXXXX" added, 4088 characters make a 4095-character temporary name, which fits, and
    // 4089 make 4096, which is refused before any file is created, so base holds just the two
    // files.
    const std::string fits = base + "/" + std::string(4088 - base.size() - 1, 'f');
    const std::string too_long = base + "/" + std::string(4089 - base.size() - 1, 'g');
    ASSERT_EQ(fits.size(), 4088u);
    ASSERT_EQ(too_long.size(), 4089u);
    ASSERT_TRUE(write_file(fits, "k=old\n"));
    ASSERT_TRUE(write_file(too_long, "k=old\n"));

    EXPECT_EQ(file_set_key_value(fits.c_str(), "k", "new", nullptr), 1);
    EXPECT_EQ(read_file(fits), "k=new\n");
    set_marker_record();
    EXPECT_EQ(file_set_key_value(too_long.c_str(), "k", "new", nullptr), -1);
    EXPECT_EQ(error_code_get(), ERROR_OPEN_FAILED);
    EXPECT_EQ(read_file(too_long), "k=old\n");
    EXPECT_EQ(dir_entries(base).size(), 2u);
}

// Links are followed, so a link to a directory counts; "/" is too short, and empty, relative or
// null paths set ERROR_BAD_PARAMETER, while a file or missing path gives 0 with no error code.
TEST(FileCheckDir, AbsoluteExistingDirectoriesOnly)
{
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir / "file", "x"));
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "link_to_dir").c_str()), 0);
    ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link_to_file").c_str()), 0);
    struct Case {
        const char* name;
        const char* path;
        int result;
        bool bad_parameter;
    };
    const std::string sub = dir / "sub", link_dir = dir / "link_to_dir", file = dir / "file",
                      link_file = dir / "link_to_file", missing = dir / "missing";
    const Case cases[] = {
        {"directory", sub.c_str(), 1, false},
        {"link to a directory", link_dir.c_str(), 1, false},
        {"file", file.c_str(), 0, false},
        {"link to a file", link_file.c_str(), 0, false},
        {"missing", missing.c_str(), 0, false},
        {"root is too short", "/", 0, true},
        {"empty", "", 0, true},
        {"relative", "var/tmp", 0, true},
        {"null", nullptr, 0, true},
    };
    for (const auto& c : cases) {
        set_marker_record();
        EXPECT_EQ(file_check_dir(c.path), c.result) << c.name;
        EXPECT_EQ(error_code_get(), c.bad_parameter ? ERROR_BAD_PARAMETER : kMarkerCode) << c.name;
    }
}

namespace {

// Runs `body` with "/" moved to a scratch appliance root that holds
// /etc.defaults/vexainfo.conf (when `conf` is given) and the built
// /bin/get_key_value (when `with_tool`). The host's /usr (read-only) and
// /proc are bound in so that a dynamically linked build of the tool runs.
int run_in_appliance_root(const char* conf, bool with_tool, const std::function<int()>& body)
{
    ScratchDir root;
    auto sub = [&root](const char* name) { return root / name; };
    for (const char* d : {"bin", "etc.defaults", "usr", "proc"}) {
        if (mkdir(sub(d).c_str(), 0755) != 0) {
            return kSetupFailed;
        }
    }
    // Relative links send /lib and /lib64 into the bound /usr after the chroot, so the dynamic
    // loader finds the host's libraries.
    if (symlink("usr/lib", sub("lib").c_str()) != 0 || symlink("usr/lib64", sub("lib64").c_str()) != 0) {
        return kSetupFailed;
    }
    if (conf != nullptr && !write_file(sub("etc.defaults/vexainfo.conf"), conf)) {
        return kSetupFailed;
    }
    if (with_tool && !write_file(sub("bin/get_key_value"), read_file(BUILD_DIR "/tools/get_key_value"), 0755)) {
        return kSetupFailed;
    }
    const int result = run_in_private_mounts([&] {
        const std::string usr = sub("usr"), proc = sub("proc");
        // /usr is bound with its submounts and then remounted read-only, which a bind needs as a
        // second mount call, so the body cannot write to the host's /usr.
        if (mount("/usr", usr.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            mount(nullptr, usr.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
            mount("/proc", proc.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            chroot(root.path().c_str()) != 0 || chdir("/") != 0) {
            return kSetupFailed;
        }
        return body();
    });
    // The mounts lived only in the child's namespace; should one ever show
    // here, keep the directory rather than remove through it.
    if (!dir_entries(sub("usr")).empty() || !dir_entries(sub("proc")).empty()) {
        root.keep();
        return kSetupFailed;
    }
    return result;
}

// The three flags as bits: 1 support_ubifs_volume, 2 usbstation,
// 4 support_emmc_boot; 64 when a cached flag changed after the file went away.
int read_flags()
{
    const int ubifs = conf_support_ubifs_volume();
    const int usb = conf_usbstation();
    const int emmc = conf_key_is_yes("support_emmc_boot");
    unlink(VEXAINFO_CONF_PATH);
    const bool cached = conf_support_ubifs_volume() == ubifs && conf_usbstation() == usb;
    return ubifs | usb << 1 | emmc << 2 | (cached ? 0 : 64);
}

}  // namespace

TEST(ConfFlags, ReadFromTheApplianceConfiguration)
{
    struct Case {
        const char* name;
        const char* conf;
        bool with_tool;
        int flags;
    } cases[] = {
        {"quoted yes", "support_ubifs_volume=\"yes\"\nusbstation=\"yes\"\nsupport_emmc_boot=\"yes\"\n", true, 7},
        {"bare yes with blanks", "support_ubifs_volume = yes\nusbstation = yes\nsupport_emmc_boot = yes\n", true, 7},
        {"capital Yes: only the tool's reader ignores case",
         "support_ubifs_volume=\"Yes\"\nusbstation=\"Yes\"\nsupport_emmc_boot=\"Yes\"\n", true, 1},
        {"longer values: the tool's reader looks at three characters",
         "support_ubifs_volume=\"yesss\"\nusbstation=\"yesss\"\nsupport_emmc_boot=\"yes \"\n", true, 1},
        {"no", "support_ubifs_volume=\"no\"\nusbstation=\"no\"\nsupport_emmc_boot=\"no\"\n", true, 0},
        {"empty values", "support_ubifs_volume=\nusbstation=\"\"\nsupport_emmc_boot=\n", true, 0},
        {"missing file", nullptr, true, 0},
        {"missing tool", "support_ubifs_volume=\"yes\"\nusbstation=\"yes\"\nsupport_emmc_boot=\"yes\"\n", false, 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_in_appliance_root(c.conf, c.with_tool, read_flags), c.flags) << c.name;
    }
    // A null key reads as not yes.
    EXPECT_EQ(conf_key_is_yes(nullptr), 0);
}
