// The states a cut can leave under each disk model: every prefix of the
// writes in order of arrival across the disks and the next write torn; with
// a volatile cache, every subset of a disk's pending writes while they are
// few, grouped by file-system block and sampled when they are many; a state
// with the bytes of one listed before left out.
#include "sim/measure/cut_states.h"
#include "sim/measure/torn_writes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>

using namespace applsim;

namespace {

// Two sectors at a place of their own: no two such writes overlap.
DiskEvent write_at(int64_t time_ns)
{
    return {DiskRecordKind::Write, static_cast<uint64_t>(time_ns) * 1024, std::string(1024, 'x'), time_ns};
}

DiskEvent write_of(int64_t time_ns, uint64_t offset, size_t length, char fill = 'x')
{
    return {DiskRecordKind::Write, offset, std::string(length, fill), time_ns};
}

DiskEvent flush_at(int64_t time_ns, FlushCause cause = FlushCause::Other)
{
    DiskEvent flush{DiskRecordKind::Flush, 0, "", time_ns};
    flush.cause = cause;
    return flush;
}

std::vector<std::string> labels(const CutStateSet& set)
{
    std::vector<std::string> out;
    for (const CutState& state : set.states) {
        out.push_back(state.label);
    }
    return out;
}

// The write numbers (1-based, across the disks) a state holds whole, when it
// holds no part of a write; empty when it does.
std::optional<std::set<size_t>> whole_writes(const std::vector<RecordedDiskLog>& disks, const CutState& state)
{
    std::vector<std::pair<int64_t, std::pair<size_t, size_t>>> order;
    for (size_t d = 0; d < disks.size(); ++d) {
        for (size_t i = 0; i < disks[d].events.size(); ++i) {
            if (disks[d].events[i].kind == DiskRecordKind::Write) {
                order.push_back({disks[d].events[i].time_ns, {d, i}});
            }
        }
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::set<size_t> numbers;
    for (size_t n = 0; n < order.size(); ++n) {
        auto [d, i] = order[n].second;
        const DiskPieces& applied = state.applied[d];
        bool whole = i < applied.whole_events;
        for (const WritePiece& piece : applied.pieces) {
            if (piece.event == i && piece.offset == 0 && piece.length == disks[d].events[i].data.size()) {
                whole = true;
            } else if (piece.event == i) {
                return std::nullopt;
            }
        }
        if (whole) {
            numbers.insert(n + 1);
        }
    }
    return numbers;
}

std::set<std::set<size_t>> whole_write_sets(const std::vector<RecordedDiskLog>& disks, const CutStateSet& set)
{
    std::set<std::set<size_t>> sets;
    for (const CutState& state : set.states) {
        if (std::optional<std::set<size_t>> numbers = whole_writes(disks, state)) {
            sets.insert(*numbers);
        }
    }
    return sets;
}

const CutState* find_label(const CutStateSet& set, const std::string& label)
{
    for (const CutState& state : set.states) {
        if (state.label == label) {
            return &state;
        }
    }
    return nullptr;
}

TEST(CutStates, ThisMachinePrefixesTornThenEachIntervalsSubsets)
{
    // boot: writes 1 and 2, flush, writes 4, 5 and 6, flush; factory: write 3.
    // Every write is two sectors.
    std::vector<RecordedDiskLog> disks = {
        {"boot", {write_at(1), write_at(2), flush_at(2), write_at(4), write_at(5), write_at(6), flush_at(7)}},
        {"factory", {write_at(3), flush_at(3)}},
    };
    CutStateSet set = cut_states(disks, DiskModel::ThisMachine);
    std::vector<std::string> expected = {
        "no write",
        "writes 1",
        "writes 1-2",
        "writes 1-3",
        "writes 1-4",
        "writes 1-5",
        "writes 1-6",
        "write 1 torn after 1 of 2 sectors",
        "writes 1, write 2 torn after 1 of 2 sectors",
        "writes 1-2, write 3 torn after 1 of 2 sectors",
        "writes 1-3, write 4 torn after 1 of 2 sectors",
        "writes 1-4, write 5 torn after 1 of 2 sectors",
        "writes 1-5, write 6 torn after 1 of 2 sectors",
        // Of the first interval's four subsets three are prefixes; the
        // factory's one write alone, present or not, is a prefix too.
        "writes 1-2 of boot without 1",
        // "without 6" is the prefix "writes 1-5", "only 4" the prefix
        // "writes 1-4"; what the old table called "in reverse, only 5-6" is
        // "without 4".
        "writes 4-6 of boot without 4",
        "writes 4-6 of boot without 5",
        "writes 4-6 of boot, only 6",
        "writes 4-6 of boot, only 5",
    };
    EXPECT_EQ(labels(set), expected);
    // Boot's events 3, 4, 5 are writes 4, 5, 6; the factory's write 3 is on
    // its disk in every state cut after it.
    const CutState* without_4 = find_label(set, "writes 4-6 of boot without 4");
    ASSERT_NE(without_4, nullptr);
    EXPECT_EQ(without_4->applied, (std::vector<DiskPieces>{{2, {{4, 0, 1024}, {5, 0, 1024}}}, {1, {}}}));
    EXPECT_EQ(without_4->last_write, 6u);
    EXPECT_EQ(without_4->time_ns, 6);
    const CutState* without_1 = find_label(set, "writes 1-2 of boot without 1");
    ASSERT_NE(without_1, nullptr);
    EXPECT_EQ(without_1->applied, (std::vector<DiskPieces>{{0, {{1, 0, 1024}}}, {0, {}}}));
    EXPECT_EQ(without_1->interval, "writes 1-2 of boot");
    EXPECT_EQ(set.made, set.states.size() + set.duplicates);
}

// Which sets of whole writes each model can leave on one disk: writes 1 and
// 2, a flush of `sync` or an unmount, write 3, a flush of a file's fsync,
// write 4, a flush of the device node's fsync, write 5.
TEST(CutStates, FlushesOrderAsTheModelSays)
{
    std::vector<RecordedDiskLog> disks = {
        {"boot",
         {write_at(1), write_at(2), flush_at(2), write_at(3), flush_at(3, FlushCause::FileFsync), write_at(4),
          flush_at(4, FlushCause::DeviceFsync), write_at(5)}},
    };
    struct Row {
        std::set<size_t> writes;
        bool ordered;
        bool volatile_cache;
        bool no_flush;
        bool this_machine;
    };
    const std::vector<Row> rows = {
        {{}, true, true, true, true},
        {{1, 2, 3, 4, 5}, true, true, true, true},
        {{2}, false, true, true, true},  // reordered before the first flush
        // Neither sync's nor a file fsync's flush orders the appliances'
        // cache: only this machine's kernel sends them.
        {{3}, false, true, true, false},
        {{1, 3, 4}, false, true, true, false},
        {{4}, false, true, true, false},
        // The device node's fsync orders every model but the 2.6.32 one,
        // where nothing the updater calls empties the cache.
        {{1, 2, 3, 5}, false, false, true, false},
        {{5}, false, false, true, false},
        {{1, 2, 3, 4}, true, true, true, true},
    };
    std::map<DiskModel, std::set<std::set<size_t>>> left;
    for (DiskModel model : kDiskModels) {
        left[model] = whole_write_sets(disks, cut_states(disks, model));
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.writes));
        EXPECT_EQ(left[DiskModel::Ordered].count(row.writes) == 1, row.ordered);
        EXPECT_EQ(left[DiskModel::VolatileCache].count(row.writes) == 1, row.volatile_cache);
        EXPECT_EQ(left[DiskModel::NoFlush].count(row.writes) == 1, row.no_flush);
        EXPECT_EQ(left[DiskModel::ThisMachine].count(row.writes) == 1, row.this_machine);
    }
    // Without any flush the whole log is one interval: every subset of the
    // five writes.
    EXPECT_EQ(left[DiskModel::NoFlush].size(), 32u);
    const std::set<std::set<size_t>>& volatile_cache = left[DiskModel::VolatileCache];
    // Every subset of the four writes the volatile cache held at the device fsync.
    CutStateSet set = cut_states(disks, DiskModel::VolatileCache);
    ASSERT_FALSE(set.pending.empty());
    EXPECT_EQ(set.pending[0].interval, "writes 1-4 of boot");
    EXPECT_EQ(set.pending[0].subsets.tried, 16u);
    EXPECT_EQ(set.pending[0].subsets.skipped, 0u);
    for (size_t mask = 0; mask < 16; ++mask) {
        std::set<size_t> writes;
        for (size_t w = 0; w < 4; ++w) {
            if ((mask >> w) & 1) {
                writes.insert(w + 1);
            }
        }
        EXPECT_EQ(volatile_cache.count(writes), 1u) << ::testing::PrintToString(writes);
    }
    // On a journaled disk (the volume) every flush orders in every model
    // with a cache: write 3 alone, which needs writes 1 and 2 lost across
    // the first flush, is not left.
    disks[0].every_flush_orders = true;
    for (DiskModel model : {DiskModel::VolatileCache, DiskModel::NoFlush}) {
        SCOPED_TRACE(disk_model_name(model));
        std::set<std::set<size_t>> journaled = whole_write_sets(disks, cut_states(disks, model));
        EXPECT_EQ(journaled.count({2}), 1u);
        EXPECT_EQ(journaled.count({3}), 0u);
        EXPECT_EQ(journaled.count({1, 2, 3}), 1u);
    }
}

// The recorder names each flush by the updater's fsync call it arrived
// during, and by that call's target: only the disk's own device node makes
// it a flush the appliances' kernels send. Times alone would take the file
// fsync's flush, a moment before, for one.
TEST(CutStates, AFlushCountsByTheTargetOfTheFsyncItCameFrom)
{
    const std::vector<FsyncCall> calls = fsync_calls({
        "fsync\t10 20 fsync /tmp/bootmnt/rd.gz",
        "fsync\t21 30 fsync /dev/vexaboot2",
        "fsync\t31 40 fdatasync /tmp/bootmnt/a name with blanks",
        "fsync\t41 50 fsync /dev/vexaboot1",
        "fsync\tnot a call",
    });
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].target, "/tmp/bootmnt/a name with blanks");
    struct Row {
        int64_t time_ns;
        FlushCause cause;
    };
    const std::vector<Row> rows = {
        {5, FlushCause::Other},         // sync, an unmount: no call of the updater's
        {15, FlushCause::FileFsync},    // the image's fsync
        {25, FlushCause::DeviceFsync},  // the boot partition's node
        {35, FlushCause::FileFsync},
        {45, FlushCause::FileFsync},    // another disk's node flushes that disk, not this one
    };
    std::vector<DiskEvent> events;
    for (const Row& row : rows) {
        events.push_back(write_at(row.time_ns - 1));
        events.push_back(flush_at(row.time_ns, FlushCause::DeviceFsync));  // overwritten
    }
    mark_flush_causes(calls, "/dev/vexaboot2", &events);
    for (size_t r = 0; r < rows.size(); ++r) {
        EXPECT_EQ(static_cast<int>(events[2 * r + 1].cause), static_cast<int>(rows[r].cause)) << rows[r].time_ns;
    }
    // Writes 1-3 of that log (at 4, 14, 24): the device fsync's flush makes
    // them durable for the appliances' model, the image's fsync's does not.
    std::vector<RecordedDiskLog> disks = {{"boot", events}};
    std::set<std::set<size_t>> left = whole_write_sets(disks, cut_states(disks, DiskModel::VolatileCache));
    EXPECT_EQ(left.count({2}), 1u);        // write 1 lost across the image's fsync
    EXPECT_EQ(left.count({1, 2, 4}), 0u);  // write 3 lost across the device fsync
    EXPECT_EQ(left.count({1, 2, 3, 5}), 1u);
}

TEST(CutStates, OrderedGivesPrefixesAndTheWriteInFlightTorn)
{
    // boot: write 1 (two sectors), flush, write 3 (a block, eight sectors);
    // factory: write 2 (one sector, which cannot tear).
    std::vector<RecordedDiskLog> disks = {
        {"boot", {write_of(1, 0, 1024), flush_at(1), write_of(3, 4096, 4096)}},
        {"factory", {write_of(2, 0, 512)}},
    };
    CutStateSet set = cut_states(disks, DiskModel::Ordered);
    std::vector<std::string> expected = {
        "no write",
        "writes 1",
        "writes 1-2",
        "writes 1-3",
        "write 1 torn after 1 of 2 sectors",
    };
    for (int k = 1; k < 8; ++k) {
        expected.push_back("writes 1-2, write 3 torn after " + std::to_string(k) + " of 8 sectors");
    }
    EXPECT_EQ(labels(set), expected);
    EXPECT_TRUE(set.pending.empty());
    const CutState* torn = find_label(set, "writes 1-2, write 3 torn after 3 of 8 sectors");
    ASSERT_NE(torn, nullptr);
    EXPECT_EQ(torn->applied, (std::vector<DiskPieces>{{1, {{2, 0, 1536}}}, {1, {}}}));
    EXPECT_EQ(torn->kind, CutKind::Torn);
    EXPECT_EQ(torn->interval, "write 3 torn");
    EXPECT_EQ(torn->last_write, 3u);
}

TEST(CutStates, TearPoints)
{
    struct Row {
        uint64_t offset;
        uint64_t length;
        std::vector<uint64_t> sectors;
    };
    const std::vector<Row> rows = {
        {0, 512, {}},
        {0, 1000, {1}},                       // a short last sector still tears
        {0, 4096, {1, 2, 3, 4, 5, 6, 7}},     // up to eight sectors: after each
        {0, 4608, {1, 8}},                    // longer: after the first and at blocks
        {0, 16384, {1, 8, 16, 24}},
        {2048, 8192, {1, 4, 12}},             // blocks counted on the disk, not in the write
        {3584, 6144, {1, 9}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(tear_points(row.offset, row.length, 4096), row.sectors) << row.offset << "+" << row.length;
    }
    // A write of images at real sizes: the first sector, and a few of its
    // 128 block boundaries, the first and the last among them.
    EXPECT_EQ(tear_points(0, 512 * 1024, 4096, 3), (std::vector<uint64_t>{1, 8, 512, 1016}));
    EXPECT_EQ(tear_points(0, 4096, 4096, 3), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

// Three writes, more than the limit of every subset: write 2 rewrites part
// of write 1's block, write 3 spans the next two blocks.
TEST(CutStates, ManyWritesGoByBlockAndABlocksWritesComeTogether)
{
    std::vector<RecordedDiskLog> disks = {
        {"boot", {write_of(1, 0, 4096, 'a'), write_of(2, 512, 512, 'b'), write_of(3, 4096, 8192, 'c')}},
    };
    CutLimits limits;
    limits.every_subset_writes = 2;
    CutStateSet set = cut_states(disks, DiskModel::ThisMachine, limits);
    ASSERT_EQ(set.pending.size(), 1u);
    const SubsetCounts& counts = set.pending[0].subsets;
    EXPECT_TRUE(counts.by_block);
    EXPECT_EQ(counts.writes, 3u);
    EXPECT_EQ(counts.units, 3u);
    EXPECT_EQ(counts.tried, 8u);
    EXPECT_EQ(counts.skipped, 0u);
    EXPECT_EQ(counts.write_samples, 5u);  // each write missing, the last one or two only

    // Block 1 missing: block 0 with both its writes, write 3's second half.
    // (Block 2 missing is write 3 torn at the block boundary, listed before.)
    const CutState* state = find_label(set, "writes 1-3 of boot by block without block 1");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->applied[0], (DiskPieces{0, {{0, 0, 4096}, {1, 0, 512}, {2, 4096, 4096}}}));
    // No block subset holds write 2 without write 1: they share block 0.
    for (const CutState& s : set.states) {
        if (s.label.find(" by block") == std::string::npos) {
            continue;
        }
        const std::vector<WritePiece>& pieces = s.applied[0].pieces;
        bool has_1 = std::any_of(pieces.begin(), pieces.end(), [](const WritePiece& p) { return p.event == 0; });
        bool has_2 = std::any_of(pieces.begin(), pieces.end(), [](const WritePiece& p) { return p.event == 1; });
        EXPECT_EQ(has_1, has_2) << s.label;
    }
}

std::vector<RecordedDiskLog> blocks_written(size_t count)
{
    std::vector<RecordedDiskLog> disks = {{"boot", {}}};
    for (size_t b = 0; b < count; ++b) {
        disks[0].events.push_back(write_of(static_cast<int64_t>(b + 1), b * 4096, 512, 'a'));
    }
    return disks;
}

TEST(CutStates, ManyBlocksAreSampledAndTheRestCounted)
{
    CutLimits limits;
    limits.every_subset_writes = 2;
    limits.every_subset_units = 3;
    limits.random_subsets = 4;
    std::vector<RecordedDiskLog> six = blocks_written(6);
    CutStateSet set = cut_states(six, DiskModel::ThisMachine, limits);
    ASSERT_EQ(set.pending.size(), 1u);
    const SubsetCounts& counts = set.pending[0].subsets;
    // Each block alone missing (6) and alone present (6), the first k
    // (3 more: none, 2, 3, 4 and all less the two already there) and the
    // last k (2, 3, 4): 20, and up to 4 random ones.
    EXPECT_GE(counts.tried, 20u);
    EXPECT_LE(counts.tried, 24u);
    EXPECT_EQ(counts.tried + counts.skipped, 64u);
    EXPECT_EQ(set.skipped, counts.skipped);
    // The first blocks in order are the prefixes; the last ones are not.
    EXPECT_NE(find_label(set, "writes 1-6 of boot by block, last 3 of 6 blocks"), nullptr);
    // The same log gives the same states: the random ones are seeded.
    EXPECT_EQ(labels(cut_states(six, DiskModel::ThisMachine, limits)), labels(set));

    limits.random_subsets = 0;
    CutStateSet seventy = cut_states(blocks_written(70), DiskModel::ThisMachine, limits);
    ASSERT_EQ(seventy.pending.size(), 1u);
    EXPECT_EQ(seventy.pending[0].subsets.skipped, SIZE_MAX);
    EXPECT_EQ(seventy.skipped, SIZE_MAX);
    EXPECT_EQ(subset_total_text(seventy.pending[0].subsets.units), "2^70");
    EXPECT_EQ(subset_total_text(12), "4096");

    // At real sizes each kind of sample is taken at a few places only: of
    // 70 blocks, blocks 0, 34 and 69 alone missing and alone present, the
    // first 0, 35 and 70 blocks, the last 1, 35 and 69 (two of those are
    // samples already there); each write alone missing and the last writes
    // only at 3 places each (the writes are the blocks here).
    limits.sampled_places = 3;
    CutStateSet sampled = cut_states(blocks_written(70), DiskModel::ThisMachine, limits);
    ASSERT_EQ(sampled.pending.size(), 1u);
    EXPECT_EQ(sampled.pending[0].subsets.tried, 10u);
    EXPECT_EQ(sampled.pending[0].subsets.write_samples, 6u);
    EXPECT_NE(find_label(sampled, "writes 1-70 of boot by block without block 34"), nullptr);
    EXPECT_NE(find_label(sampled, "writes 1-70 of boot by block, last 35 of 70 blocks"), nullptr);
}

TEST(CutStates, SpacedPlaces)
{
    EXPECT_EQ(spaced_places(4, 10), (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_EQ(spaced_places(10, 4), (std::vector<size_t>{0, 3, 6, 9}));
    EXPECT_EQ(spaced_places(10, 1), (std::vector<size_t>{0}));
    EXPECT_EQ(spaced_places(10, 0), (std::vector<size_t>{}));
    EXPECT_EQ(spaced_places(0, 3), (std::vector<size_t>{}));
}

TEST(CutStates, AStateWithTheBytesOfAnotherIsLeftOut)
{
    struct Row {
        const char* name;
        std::vector<DiskEvent> events;
        std::vector<std::string> labels;
    };
    const std::vector<Row> rows = {
        // Write 2 puts back what write 1 wrote: both, one or the other are
        // one state.
        {"rewrite",
         {write_of(1, 0, 1024, 'x'), write_of(2, 0, 1024, 'x')},
         {"no write", "writes 1", "write 1 torn after 1 of 2 sectors"}},
        // Write 2 covers write 1: with or without write 1 below it, the
        // disk holds write 2.
        {"overwrite",
         {write_of(1, 0, 1024, 'x'), write_of(2, 0, 1024, 'y')},
         {"no write", "writes 1", "writes 1-2", "write 1 torn after 1 of 2 sectors",
          "writes 1, write 2 torn after 1 of 2 sectors"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CutStateSet set = cut_states({{"boot", row.events}}, DiskModel::ThisMachine);
        EXPECT_EQ(labels(set), row.labels);
        EXPECT_EQ(set.made, set.states.size() + set.duplicates);
        EXPECT_GT(set.duplicates, 0u);
    }
}

// At one cut instant each disk's subsets go with the other disks' pending
// writes all there or all lost.
TEST(CutStates, OtherDisksPendingWritesAllThereOrAllLost)
{
    std::vector<RecordedDiskLog> disks = {
        {"boot", {write_at(1), write_at(3), flush_at(4)}},
        {"factory", {write_at(2)}},
    };
    CutStateSet set = cut_states(disks, DiskModel::ThisMachine);
    const CutState* there = find_label(set, "writes 1-3 of boot without 1");
    const CutState* lost = find_label(set, "writes 1-3 of boot without 1; factory's pending writes lost");
    ASSERT_NE(there, nullptr);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(there->applied, (std::vector<DiskPieces>{{0, {{1, 0, 1024}}}, {1, {}}}));
    EXPECT_EQ(lost->applied, (std::vector<DiskPieces>{{0, {{1, 0, 1024}}}, {0, {}}}));
    // Boot's writes with the factory's lost; the factory's own subset of
    // the same bytes ("write 2 of factory, none, cut after write 3") comes
    // later and is left out.
    const CutState* all_lost = find_label(set, "writes 1-3 of boot, all; factory's pending writes lost");
    ASSERT_NE(all_lost, nullptr);
    EXPECT_EQ(all_lost->applied, (std::vector<DiskPieces>{{0, {{0, 0, 1024}, {1, 0, 1024}}}, {0, {}}}));
    // A cut before boot's second write: the factory's write without boot's
    // first, listed where the factory's own writes end.
    EXPECT_NE(find_label(set, "write 2 of factory, all; boot's pending writes lost"), nullptr);
}

}  // namespace
