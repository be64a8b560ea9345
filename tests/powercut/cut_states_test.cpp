// The states a cut can leave: every prefix of the writes in order of arrival
// across the disks, and within each interval between one disk's flushes
// each write alone missing and the writes in reverse cut at each point.
#include "sim/measure/cut_states.h"

#include <gtest/gtest.h>

using namespace applsim;

namespace {

DiskEvent write_at(int64_t time_ns)
{
    return {DiskRecordKind::Write, static_cast<uint64_t>(time_ns) * 1024, std::string(1024, 'x'), time_ns};
}

DiskEvent flush_at(int64_t time_ns)
{
    return {DiskRecordKind::Flush, 0, "", time_ns};
}

TEST(CutStates, PrefixesThenEachIntervalReordered)
{
    // boot: writes 1 and 2, flush, writes 4, 5 and 6, flush; factory: write 3.
    std::vector<RecordedDiskLog> disks = {
        {"boot", {write_at(1), write_at(2), flush_at(2), write_at(4), write_at(5), write_at(6), flush_at(7)}},
        {"factory", {write_at(3), flush_at(3)}},
    };
    std::vector<std::string> labels;
    std::vector<std::vector<std::vector<size_t>>> applied;
    for (const CutState& state : cut_states(disks)) {
        labels.push_back(state.label);
        applied.push_back(state.applied);
    }
    std::vector<std::string> expected = {
        "no write",
        "writes 1",
        "writes 1-2",
        "writes 1-3",
        "writes 1-4",
        "writes 1-5",
        "writes 1-6",
        // The first interval's two reordered states are the prefix "writes 1"
        // and the state below; each set of writes is listed once.
        "writes 1-2 of boot without 1",
        "writes 4-6 of boot without 4",
        "writes 4-6 of boot without 5",
        // "without 6" is the prefix "writes 1-5"; in reverse, "only 5-6" is
        // "without 4".
        "writes 4-6 of boot in reverse, only 6",
    };
    EXPECT_EQ(labels, expected);
    // Boot's events 3, 4, 5 are writes 4, 5, 6; the factory's write 3 is on
    // its disk in every state cut after it.
    EXPECT_EQ(applied[8], (std::vector<std::vector<size_t>>{{0, 1, 4, 5}, {0}}));
    EXPECT_EQ(applied[10], (std::vector<std::vector<size_t>>{{0, 1, 5}, {0}}));
    EXPECT_EQ(applied[7], (std::vector<std::vector<size_t>>{{1}, {}}));
}

}  // namespace
