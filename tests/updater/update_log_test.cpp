// The update log: trim at the start of a run, the line format, creation.
// /var/log is this test program's own tmpfs.
#include "updater/update_log.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <unistd.h>

using namespace test_support;

namespace {

const std::string kLog = UPDATE_LOG_PATH;

// The part of a log line after its time stamp and tab.
std::string text_of_line(const std::string& line)
{
    size_t tab = line.find('\t');
    return tab == std::string::npos ? std::string() : line.substr(tab + 1);
}

}  // namespace

TEST(UpdateLog, TrimEmptiesOnlyALogLargerThanTheLimit)
{
    struct Case {
        size_t size;
        bool emptied;
    };
    const Case cases[] = {{9999, false}, {10000, false}, {10001, true}, {20000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string old(c.size - 1, 'x');
        write_file(kLog, old + "\n");
        UPDTLogTrim();
        UPDTLogAppend("Start of the update...");
        std::string content = read_file(kLog);
        std::string expected_old = c.emptied ? "" : old + "\n";
        ASSERT_GE(content.size(), expected_old.size());
        EXPECT_EQ(content.substr(0, expected_old.size()), expected_old);
        EXPECT_EQ(text_of_line(content.substr(expected_old.size())), "Start of the update...\n");
    }
}

TEST(UpdateLog, TrimLeavesAMissingLogMissing)
{
    unlink(kLog.c_str());
    UPDTLogTrim();
    EXPECT_FALSE(exists(kLog));
}

TEST(UpdateLog, LineIsLocalTimeStampTabTextNewline)
{
    unlink(kLog.c_str());
    // A fixed zone 14 hours east of UTC, with no summer time, so that the
    // stamp can be checked against the clock read around the call and a
    // stamp in UTC cannot pass for local time.
    setenv("TZ", "VXM-14", 1);
    tzset();
    const auto stamp_now = [] {
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        char buf[32];
        strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
        return std::string(buf);
    };
    const std::string before = stamp_now();
    UPDTLogAppend("Start of the update...");
    const std::string after = stamp_now();
    UPDTLogAppend("Failed to accomplish the update! (errno = 26)");
    unsetenv("TZ");
    tzset();

    const std::string content = read_file(kLog);
    static const std::regex line_shape(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})\t([^\n]*)\n)");
    std::smatch first;
    ASSERT_TRUE(std::regex_search(content, first, line_shape, std::regex_constants::match_continuous))
        << content;
    EXPECT_EQ(first[2], "Start of the update...");
    EXPECT_LE(before, first[1].str());
    EXPECT_GE(after, first[1].str());

    const std::string rest = first.suffix();
    std::smatch second;
    ASSERT_TRUE(std::regex_match(rest, second, line_shape)) << rest;
    EXPECT_EQ(second[2], "Failed to accomplish the update! (errno = 26)");
}

TEST(UpdateLog, AppendCreatesAMissingLogAndNullTextWritesNothing)
{
    unlink(kLog.c_str());
    UPDTLogAppend(nullptr);
    EXPECT_FALSE(exists(kLog));

    UPDTLogAppend("Congratulations!! The update has been completed!!");
    EXPECT_EQ(text_of_line(read_file(kLog)), "Congratulations!! The update has been completed!!\n");

    UPDTLogAppend(nullptr);
    EXPECT_EQ(text_of_line(read_file(kLog)), "Congratulations!! The update has been completed!!\n");
}

// The caller's text goes out whole, however long.
TEST(UpdateLog, LongTextIsNotCut)
{
    unlink(kLog.c_str());
    const std::string text(20000, 'y');
    UPDTLogAppend(text.c_str());
    EXPECT_EQ(text_of_line(read_file(kLog)), text + "\n");
}
