#include "lib/shell_quote.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// What the shell makes of `command`: its standard output.
std::string shell_output(const char* command)
{
    FILE* p = popen(command, "r");
    if (p == nullptr) {
        return "<popen failed>";
    }
    std::string out = test_support::read_stream(p);
    pclose(p);
    return out;
}

}  // namespace

TEST(ShellQuote, EveryWordReachesTheCommandAsOneUnchangedArgument)
{
    const char* words[] = {
        "/volume1/upd@te",
        "",
        "a b\tc",
        "it's",
        "''",
        "x; touch /nonexistent/owned",
        "$(echo no) `echo no` $HOME",
        "\"double\" \\back\\",
        "new\nline",
        "-n",
    };
    for (const char* word : words) {
        // printf prints each argument between < and >: one pair means one word.
        char command[512] = "printf '<%s>' ";
        ASSERT_TRUE(shell_quote_append(command, word)) << word;
        std::string expected = "<";
        expected.append(word).append(">");
        EXPECT_EQ(shell_output(command), expected) << command;
    }
}

TEST(ShellQuote, QuotesAreClosedAroundEachEmbeddedQuote)
{
    char out[32];
    ASSERT_TRUE(shell_quote(out, "a'b"));
    EXPECT_STREQ(out, "'a'\\''b'");
}

// The quoted word takes its length + 2 bytes plus the NUL: it fits at N-1
// characters of room, and beyond that nothing is appended at all.
TEST(ShellQuote, AWordThatDoesNotFitIsNotAppendedAtAll)
{
    struct Case {
        const char* word;
        bool fits;
        const char* stored;
    } cases[] = {
        {"abc", true, "mv 'abc'"},  // 8 characters in a 9-byte buffer
        {"abcd", false, "mv "},      // one byte short
        {"abcde", false, "mv "},
        {"a'", false, "mv "},        // a quote costs four bytes
    };
    for (const auto& c : cases) {
        char buf[9] = "mv ";
        EXPECT_EQ(shell_quote_append(buf, c.word), c.fits) << c.word;
        EXPECT_STREQ(buf, c.stored) << c.word;
    }
}

TEST(ShellQuote, RefusesNullWordAndUnterminatedBuffer)
{
    char buf[8] = "x";
    EXPECT_FALSE(shell_quote_append(buf, nullptr));
    EXPECT_STREQ(buf, "x");
    char full[4];
    memset(full, 'y', sizeof full);
    EXPECT_FALSE(shell_quote_append(full, "a"));
    EXPECT_EQ(full[3], 'y');
    char out[8] = "old";
    EXPECT_FALSE(shell_quote(out, "far too long"));
    EXPECT_STREQ(out, "");
}
