// The cksum stand-in: its CRC must be zlib's crc32, and its output the BSD
// layout the checksum check reads (checksum, size, name).
#include "sim/appliance/standin_control.h"
#include "sim/in_appliance/standins/crc32.h"
#include "standin_test_support.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace standin_test;
using namespace test_support;

namespace {

struct CrcCase {
    const char* data;
    uint32_t crc32;   // zlib crc32
    uint32_t posix;   // POSIX cksum
};

// Published check values of both CRCs.
const CrcCase kCrcCases[] = {
    {"", 0u, 4294967295u},
    {"a", 3904355907u, 1220704766u},
    {"123456789", 3421780262u, 930766865u},
    {"The quick brown fox jumps over the lazy dog", 1095738169u, 2074844392u},
};

TEST(StandinCksum, CrcMatchesKnownValues)
{
    for (const CrcCase& c : kCrcCases) {
        size_t size = strlen(c.data);
        EXPECT_EQ(standin::crc32_update(0, c.data, size), c.crc32) << '"' << c.data << '"';
        EXPECT_EQ(standin::posix_cksum_finish(standin::posix_cksum_update(0, c.data, size), size), c.posix)
            << '"' << c.data << '"';
        // Fed in two pieces, the result is the same: the tool reads in blocks.
        uint32_t split = standin::crc32_update(standin::crc32_update(0, c.data, size / 2), c.data + size / 2,
                                               size - size / 2);
        EXPECT_EQ(split, c.crc32);
    }
}

TEST(StandinCksum, PrintsChecksumSizeAndNameLikeTheBsdTool)
{
    ScratchDir root;
    write_file(root / "nine", "123456789");
    write_file(root / "empty", "");
    write_file(root / "with blank", "a");

    RunResult one = run(standin_program("cksum"), {"-o", "3", "nine"}, root.path(), root.path());
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, "3421780262 9 nine\n");

    RunResult joined = run(standin_program("cksum"), {"-o3", "empty", "with blank"}, root.path(), root.path());
    EXPECT_EQ(joined.out, "0 0 empty\n3904355907 1 with blank\n");

    // Without -o: the POSIX CRC, as the plain cksum prints it.
    EXPECT_EQ(run(standin_program("cksum"), {"nine"}, root.path(), root.path()).out, "930766865 9 nine\n");

    // A file that cannot be read is reported, the others still printed.
    RunResult missing = run(standin_program("cksum"), {"-o", "3", "nope", "nine"}, root.path(), root.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "3421780262 9 nine\n");
    EXPECT_NE(missing.err.find("nope"), std::string::npos);

    EXPECT_NE(run(standin_program("cksum"), {"-o", "2", "nine"}, root.path(), root.path()).status, 0);
}

TEST(StandinCksum, LargeFileIsSummedAcrossReadBlocks)
{
    ScratchDir root;
    std::string data;
    for (int i = 0; i < 200000; ++i) {
        data += static_cast<char>(i * 31 + 7);
    }
    write_file(root / "big", data);
    uint32_t expected = standin::crc32_update(0, data.data(), data.size());
    RunResult result = run(standin_program("cksum"), {"-o", "3", root / "big"}, root.path(), root.path());
    EXPECT_EQ(result.out, std::to_string(expected) + " 200000 " + (root / "big") + "\n");
}

TEST(StandinCksum, ConfiguredOutputAndStatusReplaceTheSum)
{
    ScratchDir root;
    write_file(root / "nine", "123456789");
    StandinBehaviour behaviour;
    behaviour.output = "1 9 nine\n";
    behaviour.has_output = true;
    behaviour.exit_code = 0;
    ASSERT_TRUE(standin_configure(root.path(), "cksum", behaviour));
    EXPECT_EQ(run(standin_program("cksum"), {"-o", "3", "nine"}, root.path(), root.path()).out, "1 9 nine\n");

    behaviour.has_output = false;
    behaviour.exit_code = 2;
    ASSERT_TRUE(standin_configure(root.path(), "cksum", behaviour));
    RunResult failing = run(standin_program("cksum"), {"-o", "3", "nine"}, root.path(), root.path());
    EXPECT_EQ(failing.status, 2);
    EXPECT_EQ(failing.out, "3421780262 9 nine\n");
}

}  // namespace
