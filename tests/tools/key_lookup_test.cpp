// The key lookup command's lookup on streams that a file on disk cannot
// give on demand: a read error in the middle of the line that holds the
// value.
#include "tools/key_lookup.h"

#include "tests/support/failing_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace test_support;

namespace {

struct Lookup {
    int result;
    std::string printed;
};

Lookup look_up(const std::string& text, size_t fail_at, const char* key, int failing_pass = 0)
{
    FailingStream in(text, fail_at, failing_pass);
    char* out_text = nullptr;
    size_t out_size = 0;
    FILE* out = open_memstream(&out_text, &out_size);
    Lookup l{};
    l.result = key_lookup_print(in.get(), key, out);
    fclose(out);
    l.printed.assign(out_text, out_size);
    free(out_text);
    return l;
}

}  // namespace

// The BIOS tool's saved output, read whole by the key-value pass, then cut
// by a read error inside "System ROM ID : 1234" when it is read again for
// the tool form: the caller would read 12 as the version. Nothing is
// printed.
TEST(KeyLookup, BiosOutputLineCutByAReadErrorPrintsNothing)
{
    const std::string text = "AMI BIOS tool\n  System ROM ID   : 1234\nROM File ROM ID = 1240\n";
    const size_t line_end = text.find("ROM File");
    struct Case {
        size_t fail_at;
        int result;
        const char* printed;
    } cases[] = {
        {line_end - 3, -1, ""},
        {line_end - 1, -1, ""},
        // Past the value's line: whether a later line names the key in the
        // key-value form (which would mean no value) is not known.
        {line_end, -1, ""},
        {text.size(), 1, "1234\n"},
        {5, -1, ""},
    };
    for (const Case& c : cases) {
        const Lookup l = look_up(text, c.fail_at, "System ROM ID", 1);
        EXPECT_EQ(l.result, c.result) << c.fail_at;
        EXPECT_EQ(l.printed, c.printed) << c.fail_at;
    }
    // An error in the first pass already: the file has not shown that it
    // holds no "key=value" line for the key, so no tool line is looked at.
    EXPECT_EQ(look_up(text, line_end, "System ROM ID").result, -1);
}

// The same for a configuration file's "key=value" line.
TEST(KeyLookup, ConfigurationLineCutByAReadErrorPrintsNothing)
{
    const std::string text = "unique=\"vexa\"\nsupportraid=\"yes\"\n";
    EXPECT_EQ(look_up(text, text.size() - 3, "supportraid").result, -1);
    EXPECT_EQ(look_up(text, text.size() - 3, "supportraid").printed, "");
    EXPECT_EQ(look_up(text, text.size(), "supportraid").printed, "yes\n");
}
