// What a cut came to travels from the process that examined it as one line
// (serialize_outcome, parse_outcome), and the table's summary counts it
// (count_outcomes): a field that lands in its neighbour's place, or an
// outcome counted in the wrong column, would misreport every power cut.
#include "sim/measure/power_cuts.h"

#include <gtest/gtest.h>

using namespace applsim;

namespace {

// Every field set apart from its neighbours, so that any two swapped show.
CutOutcome distinct_outcome()
{
    CutOutcome o;
    o.boot_fsck = FsckResult::NeedsRepair;
    o.factory_fsck = FsckResult::Unreadable;
    o.mountable = true;
    o.boot_content = "mixed zImage new, rd.gz old";
    o.factory_content = "old";
    o.boots = false;
    o.repair = RepairResult::Repaired;
    o.rerun_exit = 15;
    o.rerun_progress = "P:-15";
    o.rerun_good = true;
    o.rerun_left_partitions = false;
    o.rerun_left = "boot mixed (other: rd.gz), **does not boot**";
    o.gave_up_on = "factory: Unattached inode 15";
    o.after_fsck_y = "good";
    o.error = "probe: no list";
    return o;
}

std::string fields(const CutOutcome& o)
{
    return std::to_string(static_cast<int>(o.boot_fsck)) + "|" + std::to_string(static_cast<int>(o.factory_fsck)) +
           "|" + std::to_string(o.mountable) + "|" + o.boot_content + "|" + o.factory_content + "|" +
           std::to_string(o.boots) + "|" + repair_text(o.repair) + "|" + std::to_string(o.rerun_exit) + "|" + o.rerun_progress +
           "|" + std::to_string(o.rerun_good) + "|" + std::to_string(o.rerun_left_partitions) + "|" + o.rerun_left + "|" +
           o.gave_up_on + "|" + o.after_fsck_y + "|" + o.error;
}

}  // namespace

TEST(CutOutcomeLine, EveryFieldComesBackInItsPlace)
{
    CutOutcome flipped = distinct_outcome();
    flipped.boot_fsck = FsckResult::Clean;
    flipped.factory_fsck = FsckResult::NeedsRepair;
    flipped.mountable = false;
    flipped.boots = true;
    flipped.rerun_good = false;
    flipped.rerun_left_partitions = true;
    flipped.gave_up_on = "";
    flipped.after_fsck_y = "";  // empty fields in the middle and at the end
    flipped.error = "";  // a line without an error ends before its last field
    for (const CutOutcome& o : {distinct_outcome(), flipped}) {
        std::string line = serialize_outcome(o);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        line.pop_back();
        std::optional<CutOutcome> back = parse_outcome(line);
        ASSERT_TRUE(back.has_value()) << line;
        EXPECT_EQ(fields(*back), fields(o)) << line;
    }
    EXPECT_FALSE(parse_outcome("1\t2\t3"));
    EXPECT_FALSE(parse_outcome(""));
}

TEST(CutOutcomeCounts, EachColumnCountsItsOwnOutcomes)
{
    auto outcome = [](bool boots, bool rerun_good, FsckResult boot_fsck, FsckResult factory_fsck,
                      RepairResult repair, const char* after_fsck_y = "") {
        CutOutcome o;
        o.after_fsck_y = after_fsck_y;
        o.boots = boots;
        o.rerun_good = rerun_good;
        o.boot_fsck = boot_fsck;
        o.factory_fsck = factory_fsck;
        o.repair = repair;
        return o;
    };
    const FsckResult clean = FsckResult::Clean;
    const FsckResult repair = FsckResult::NeedsRepair;
    const FsckResult unreadable = FsckResult::Unreadable;
    // Each column's count differs from every other's, so that an outcome
    // counted in another column shows.
    const std::vector<CutOutcome> outcomes = {
        outcome(false, true, clean, clean, RepairResult::NotRepaired),  // does not boot; a rerun repairs it
        outcome(false, false, repair, clean, RepairResult::NotRepaired, "good"),  // -fy first would have repaired it
        outcome(true, false, repair, clean, RepairResult::NotRepaired, "good"),
        outcome(true, false, clean, unreadable, RepairResult::NotRepaired, "boot mixed (other: rd.gz), boots"),
        outcome(true, true, unreadable, clean, RepairResult::NotRepaired, "good"),  // repaired anyway: not counted
        outcome(true, true, clean, clean, RepairResult::Nothing),  // nothing to report
    };

    const PowerCutCounts counts = count_outcomes(outcomes);

    EXPECT_EQ(counts.states, 6u);
    EXPECT_EQ(counts.not_booting, 2u);
    EXPECT_EQ(counts.not_booting_repaired, 1u);
    EXPECT_EQ(counts.not_repaired, 3u);
    EXPECT_EQ(counts.needs_fsck, 4u);
    EXPECT_EQ(counts.fsck_gives_up, 5u);
    EXPECT_EQ(counts.not_repaired_fsck_y_repairs, 2u);
    const PowerCutCounts none = count_outcomes({});
    EXPECT_EQ(none.states + none.not_booting + none.not_repaired + none.needs_fsck + none.fsck_gives_up, 0u);
}
