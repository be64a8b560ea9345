// A disk image rebuilt from the image before a recording and pieces of its
// writes: the leading writes whole, then each piece at its place.
#include "sim/measure/write_log.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

using namespace applsim;

namespace {

// Builds the pieces to apply: the number of leading events applied whole, then the listed pieces
// in their order.
DiskPieces applied(size_t whole_events, std::vector<WritePiece> pieces = {})
{
    return {whole_events, std::move(pieces)};
}

TEST(WriteLog, RebuildAppliesWholeWritesThenPieces)
{
    test_support::ScratchDir dir;
    std::string before = dir.path() + "/before.img";
    std::string image = dir.path() + "/image.img";
    ASSERT_TRUE(test_support::write_file(before, std::string(4096, '.')));
    // 2048 bytes of 'a' at 1024, a flush, 512 bytes of 'b' at 1536.
    std::vector<DiskEvent> events = {
        {DiskRecordKind::Write, 1024, std::string(2048, 'a'), 1},
        {DiskRecordKind::Flush, 0, "", 2},
        {DiskRecordKind::Write, 1536, std::string(512, 'b'), 3},
    };
    // Every expectation starts from the 4096 dots of the image before and overwrites each run of
    // offset, length and fill.
    auto expected = [](std::initializer_list<std::tuple<size_t, size_t, char>> runs) {
        std::string bytes(4096, '.');
        for (auto [at, length, fill] : runs) {
            bytes.replace(at, length, std::string(length, fill));
        }
        return bytes;
    };
    struct Row {
        const char* name;
        DiskPieces applied;
        std::string bytes;
    };
    // A piece names an event, an offset inside its data and a length, so {0, 512, 1024} lands at
    // 1024 + 512 = 1536. In the last row 'b' first covers 1536 to 2048, then 'a' covers 1024 to
    // 2048 over it.
    const std::vector<Row> rows = {
        {"nothing", applied(0), expected({})},
        {"every write", applied(3), expected({{1024, 2048, 'a'}, {1536, 512, 'b'}})},
        {"a piece from inside a write", applied(0, {{0, 512, 1024}}), expected({{1536, 1024, 'a'}})},
        {"pieces after the whole writes", applied(2, {{2, 256, 256}}), expected({{1024, 2048, 'a'}, {1792, 256, 'b'}})},
        {"pieces in their order", applied(0, {{2, 0, 512}, {0, 0, 1024}}), expected({{1024, 1024, 'a'}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        // Each row rebuilds from the same image before into the same path, and the whole file is
        // compared.
        ASSERT_TRUE(rebuild_image(before, events, row.applied, image, &error)) << error;
        EXPECT_TRUE(test_support::read_file(image) == row.bytes);
    }
    std::string error;
    // Offset 2048 plus one byte runs past the 2048 bytes of event 0, so the rebuild fails.
    EXPECT_FALSE(rebuild_image(before, events, applied(0, {{0, 2048, 1}}), image, &error));  // past the write's end
    EXPECT_FALSE(rebuild_image(before, events, applied(0, {{1, 0, 1}}), image, &error));     // a flush
}

}  // namespace
