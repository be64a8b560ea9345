/*
 * Checks that bounded_format stores at most the buffer size minus one characters plus a terminator
 * and reports whether the whole text fit, and that the pointer-and-size form refuses a zero size
 * or a null buffer.
 */
#include "lib/bounded_format.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(BoundedFormat, FitsUpToNMinusOneAndCutsBeyond)
{
    struct Case {
        const char* text;
        bool fits;
        const char* stored;
    } cases[] = {
        {"abcdefg", true, "abcdefg"},    // N-1 characters
        {"abcdefgh", false, "abcdefg"},  // N
        {"abcdefghi", false, "abcdefg"}, // N+1
        {"", true, ""},
    };
    for (const auto& c : cases) {
        char buf[8];
        // Filling with 'x' first means a missing terminator shows up in the string comparison.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(bounded_format(buf, "%s", c.text), c.fits) << c.text;
        EXPECT_STREQ(buf, c.stored) << c.text;
    }
}

TEST(BoundedFormat, PointerFormRefusesZeroSize)
{
    char buf[4] = {'q', 'q', 'q', 'q'};
    EXPECT_FALSE(bounded_format_n(buf, 0, "%s", "a"));
    // A zero size leaves the buffer untouched.
    EXPECT_EQ(buf[0], 'q');
    EXPECT_FALSE(bounded_format_n(nullptr, 4, "%s", "a"));
    EXPECT_TRUE(bounded_format_n(buf, 4, "%d", 123));
    EXPECT_STREQ(buf, "123");
}
