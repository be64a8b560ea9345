// The sfdisk stand-in prints a partition's line in the word layout the
// partition query reads: device, start, end, sectors, type (hex), type name.
#include "lib/disk.h"
#include "sim/appliance/standin_control.h"
#include "standin_test_support.h"
#include "tests/support/scratch_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace standin_test;
using namespace test_support;

namespace {

// The first line read the way the updater's partition query reads it (the
// same function it links), so the stand-in is checked against the real reader.
struct Partition {
    int64_t sectors = -1;
    uint64_t start = 0;
    uint32_t type = 0;
};

Partition read_first_line(const std::string& output)
{
    Partition partition;
    // As read from the pipe: the first line with its newline.
    const std::string first = output.substr(0, output.find('\n') + 1);
    partition.sectors = rc_partition_line_parse(first.c_str(), &partition.start, &partition.type);
    return partition;
}

TEST(StandinSfdisk, PrintsTheRequestedPartitionInTheQueryLayout)
{
    ScratchDir root;
    StandinBehaviour behaviour;
    behaviour.extra = {{"part3", standin_sfdisk_line("/dev/sda3", 9437184, 8192, 0x83, "Linux")}};
    ASSERT_TRUE(standin_configure(root.path(), "sfdisk", behaviour));

    struct Case {
        std::string selector;
        std::string disk;
        std::string device;
        uint64_t start;
        int64_t sectors;
        uint32_t type;
    };
    const Case cases[] = {
        {"-N1", "/dev/sda", "/dev/sda1", 2048, 4980480, 0xfd},   // default system partition
        {"-N3", "/dev/sda", "/dev/sda3", 9437184, 8192, 0x83},    // from the control file
        {"-N2", "/dev/md0", "/dev/md0p2", 4982528, 4194304, 0xfd},
    };
    for (const Case& c : cases) {
        RunResult result = run(standin_program("sfdisk"), {"-l", "-uS", c.selector, c.disk}, root.path(), root.path());
        EXPECT_EQ(result.status, 0) << c.selector;
        Partition partition = read_first_line(result.out);
        EXPECT_EQ(words(result.out)[0], c.device);
        EXPECT_EQ(partition.start, c.start);
        EXPECT_EQ(partition.sectors, c.sectors);
        EXPECT_EQ(partition.type, c.type);
        // The end sector agrees with start and size.
        EXPECT_EQ(strtoull(words(result.out)[2].c_str(), nullptr, 10), c.start + c.sectors - 1);
    }

    std::vector<StandinCall> calls = standin_calls(root.path(), "sfdisk");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{standin_program("sfdisk"), "-l", "-uS", "-N1", "/dev/sda"}));
}

TEST(StandinSfdisk, ControlLineIsPrintedVerbatimAndUnknownPartitionsFail)
{
    ScratchDir root;
    StandinBehaviour behaviour;
    behaviour.extra = {{"part1", "/dev/sda1 2048 10239 8192 fd"}};  // no type name: the query must refuse it
    ASSERT_TRUE(standin_configure(root.path(), "sfdisk", behaviour));
    RunResult malformed = run(standin_program("sfdisk"), {"-l", "-uS", "-N1", "/dev/sda"}, root.path(), root.path());
    EXPECT_EQ(malformed.out, "/dev/sda1 2048 10239 8192 fd\n");
    EXPECT_EQ(read_first_line(malformed.out).sectors, -1);

    RunResult unknown = run(standin_program("sfdisk"), {"-l", "-uS", "-N7", "/dev/sda"}, root.path(), root.path());
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");

    // Without a selector every known partition is listed, in order.
    RunResult all = run(standin_program("sfdisk"), {"-l", "-uS", "/dev/sda"}, root.path(), root.path());
    std::vector<std::string> listed = lines(all.out);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], "/dev/sda1 2048 10239 8192 fd");
    EXPECT_EQ(words(listed[2])[0], "/dev/sda3");
}

}  // namespace
