// The simulator's readers of what a run produces: syslog datagrams, progress
// records, the run report channel, partition changes.
#include "sim/cli/cli_summary.h"
#include "sim/appliance/progress_record.h"
#include "sim/appliance/run_report.h"
#include "sim/appliance/syslog_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace applsim;

// The header's priority, tag and pid are split off; the message starts after the first ": "
// following the tag, so later colons stay ("a: b: c"). A tag without brackets gives pid 0, a
// trailing newline stays in the message, text without a header gives priority -1 with the whole
// text as message, and raw always keeps the datagram.
TEST(SyslogDatagram, HeaderIsSplitFromTheMessage)
{
    struct Case {
        std::string datagram;
        int priority;
        std::string tag;
        int pid;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"<11>Dec 12 23:03:00 updater: updater.cpp:12 Start of the updater...", 11, "updater", 0,
         "updater.cpp:12 Start of the updater..."},
        {"<14>Jan  2 01:02:03 updater[42]: a: b: c", 14, "updater", 42, "a: b: c"},
        {"<3>Dec 12 23:03:00 : empty tag", 3, "", 0, "empty tag"},
        {"<11>Dec 12 23:03:00 updater: VEXABootSemGet fail\n", 11, "updater", 0, "VEXABootSemGet fail\n"},
        {"no header at all: text", -1, "", 0, "no header at all: text"},
    };
    for (const Case& c : cases) {
        SyslogLine line = parse_syslog_datagram(c.datagram);
        EXPECT_EQ(line.priority, c.priority) << c.datagram;
        EXPECT_EQ(line.tag, c.tag) << c.datagram;
        EXPECT_EQ(line.pid, c.pid) << c.datagram;
        EXPECT_EQ(line.message, c.message) << c.datagram;
        EXPECT_EQ(line.raw, c.datagram);
    }
}

// Trailing spaces after the second colon are ignored. A missing second colon, an empty number or a
// non-digit gives no record.
TEST(ProgressRecordReader, ReadsStageAndNumberUpToTheSecondColon)
{
    struct Case {
        std::string bytes;
        std::optional<ProgressRecord> expected;
    };
    const std::vector<Case> cases = {
        {"A:0:      ", ProgressRecord{'A', 0}},
        {"R:0:        ", ProgressRecord{'R', 0}},  // two spaces left of a longer record
        {"C:-26:      ", ProgressRecord{'C', -26}},
        {"P:100:      ", ProgressRecord{'P', 100}},
        {"A:0", std::nullopt},
        {"A::      ", std::nullopt},
        {"P:4x:      ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_progress_record(c.bytes), c.expected) << c.bytes;
    }
    // Stage lines carry no second colon, unlike a single record; the unreadable "bad" line is
    // dropped and the order is kept.
    EXPECT_EQ(parse_stage_lines("A:0\nA:10\nbad\nC:-26\n"),
              (std::vector<ProgressRecord>{{'A', 0}, {'A', 10}, {'C', -26}}));
}

TEST(RunReport, ValuesSurviveTheChannelWhole)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A newline, a percent sign, control and high bytes, and a trailing space must all come back
    // byte for byte.
    const std::string awkward = "two\nlines, 100% \x01\xff and spaces ";
    report_line(fds[1], "error", awkward);
    // A key without a value: has() is true and value() is empty.
    report_line(fds[1], "started");
    // A key written twice keeps both values in order, with the inner space intact.
    report_line(fds[1], "mount_left", "/tmp/boot mnt");
    report_line(fds[1], "mount_left", "/tmpRoot");
    close(fds[1]);
    ReportReader reader;
    // Reads until read_some returns false, which closing the write end above allows.
    while (reader.read_some(fds[0])) {
    }
    close(fds[0]);
    EXPECT_EQ(reader.value("error"), awkward);
    EXPECT_TRUE(reader.has("started"));
    EXPECT_EQ(reader.value("started"), "");
    EXPECT_EQ(reader.values("mount_left"), (std::vector<std::string>{"/tmp/boot mnt", "/tmpRoot"}));
    EXPECT_FALSE(reader.has("exit"));
}

TEST(PartitionChanges, AddedChangedAndRemovedEntries)
{
    ImageTree before = {{"/zImage", "old"}, {"/rd.gz", "same"}, {"/vendor", "v"}, {"/boot/", ""}};
    ImageTree after = {{"/zImage", "newer"}, {"/rd.gz", "same"}, {"/boot/", ""}, {"/boot/grub/", ""},
                       {"/GRUB_VER", "GRUB_VERSION=2\n"}};
    // Added entries come first, then changed, then removed; unchanged ones are left out. Sizes
    // show for files only: "GRUB_VERSION=2\n" is 15 bytes, and "old" to "newer" is 3 -> 5.
    EXPECT_EQ(tree_changes(before, after), (std::vector<std::string>{
                                               "+ /GRUB_VER (15 bytes)",
                                               "+ /boot/grub/",
                                               "~ /zImage (3 -> 5 bytes)",
                                               "- /vendor",
                                           }));
}
