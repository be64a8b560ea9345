#include "lib/disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(RcPartitionLine, ParsesStartSizeAndTypeOfTheFirstLine)
{
    struct Case {
        const char* line;
        int64_t sectors;
        uint64_t start;
        uint32_t type;
    } cases[] = {
        {"/dev/sda1 2048 10239 8192 fd Linux raid autodetect\n", 8192, 2048, 0xFD},
        {"/dev/sda3\t\t4982528  \t 9999999 5017472\t83 Linux\n", 5017472, 4982528, 0x83},
        // Words 1 and 3 may be of any length, even empty at the start.
        {" 2048 x 8192 fd Linux\n", 8192, 2048, 0xFD},
        {"/dev/sda1 2048 - 8192 fd x", 8192, 2048, 0xFD},
        {"/dev/sda1 18446744073709551615 0 -5 ffffffff x\n", -5, UINT64_MAX, 0xFFFFFFFFu},
        // Words that are not numbers convert as far as they are numeric.
        {"/dev/sda1 12ab 0 7q zz x\n", 7, 12, 0},
        {"/dev/sda1 start end size type name\n", 0, 0, 0},
        // Only blanks and tabs separate words: the newline ends the line's last word.
        {"/dev/sda1 2048 10239 8192 fd\n", -1, 0, 0},
        {"/dev/sda1 2048 10239 8192 fd", -1, 0, 0},
        {"/dev/sda1 2048 10239 8192\nfd Linux\n", -1, 0, 0},
        {"/dev/sda1 2048 10239 8192", -1, 0, 0},
        {"/dev/sda1 2048", -1, 0, 0},
        {"/dev/sda1", -1, 0, 0},
        {"", -1, 0, 0},
        {"\n", -1, 0, 0},
    };
    for (const auto& c : cases) {
        uint64_t start = 77;
        uint32_t type = 77;
        EXPECT_EQ(rc_partition_line_parse(c.line, &start, &type), c.sectors) << c.line;
        if (c.sectors == -1) {
            EXPECT_EQ(start, 77u) << c.line;  // outputs written only on success
            EXPECT_EQ(type, 77u) << c.line;
        } else {
            EXPECT_EQ(start, c.start) << c.line;
            EXPECT_EQ(type, c.type) << c.line;
        }
    }
    EXPECT_EQ(rc_partition_line_parse(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(rc_partition_line_parse("d 1 2 3 4 n", nullptr, nullptr), 3);
}

TEST(RcPartitionArgs, SameCommandLineForNameAndPathAndRefusesBadArguments)
{
    struct Case {
        int partition;
        const char* disk;
        int result;
        const char* selector;
        const char* disk_path;
    } cases[] = {
        {1, "sda", 0, "-N1", "/dev/sda"},
        {1, "/dev/sda", 0, "-N1", "/dev/sda"},
        {3, "/dev/sda", 0, "-N3", "/dev/sda"},
        {12, "md0", 0, "-N12", "/dev/md0"},
        {0, "sda", -1, nullptr, nullptr},
        {-2, "sda", -1, nullptr, nullptr},
        {1, nullptr, -1, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        char selector[RC_PARTITION_ARG_SIZE] = "unset";
        char disk_path[RC_PARTITION_ARG_SIZE] = "unset";
        EXPECT_EQ(rc_partition_tool_args(c.partition, c.disk, selector, disk_path), c.result)
            << c.partition << " " << (c.disk ? c.disk : "(null)");
        if (c.result == 0) {
            EXPECT_STREQ(selector, c.selector);
            EXPECT_STREQ(disk_path, c.disk_path);
        }
    }
    // The longest name that fits the 64-byte path, and one more character,
    // which would name another disk once cut.
    const std::string fits(58, 'd');
    char selector[RC_PARTITION_ARG_SIZE];
    char disk_path[RC_PARTITION_ARG_SIZE];
    ASSERT_EQ(rc_partition_tool_args(1, ("/dev/" + fits).c_str(), selector, disk_path), 0);
    EXPECT_EQ(std::string(disk_path), "/dev/" + fits);
    EXPECT_EQ(rc_partition_tool_args(1, (fits + "d").c_str(), selector, disk_path), -1);
}

namespace {

int sas_calls = 0;
int sas_yes() { return ++sas_calls, 1; }
int sas_no() { return ++sas_calls, 0; }

}  // namespace

TEST(DiskSysDevicePath, RaidThenSasThenFirstDisk)
{
    struct Case {
        int raid;
        int (*sas)();
        size_t size;
        int result;
        const char* written;
        int sas_calls;
    } cases[] = {
        {1, sas_yes, 32, 0, "/dev/md0", 0},  // RAID regardless of SAS, which is not even asked
        {0, sas_no, 32, 0, "/dev/sda1", 1},
        {0, sas_yes, 32, -1, "prepared", 1},  // SAS models are not handled: buffer untouched
        {0, sas_no, 5, 0, "/dev", 1},         // cut to fit, still a success
        {1, sas_no, 5, 0, "/dev", 0},
        {0, sas_no, 0, -1, "prepared", 0},
    };
    for (const auto& c : cases) {
        char buffer[32] = "prepared";
        sas_calls = 0;
        EXPECT_EQ(disk_sys_device_path_choose(c.raid, c.sas, buffer, c.size), c.result) << c.written;
        EXPECT_STREQ(buffer, c.written);
        EXPECT_EQ(sas_calls, c.sas_calls) << c.written;
    }
    EXPECT_EQ(disk_sys_device_path_choose(1, sas_no, nullptr, 32), -1);
}
