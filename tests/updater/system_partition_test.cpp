#include "updater/system_partition.h"

#include <gtest/gtest.h>

#include <limits>

// The archive fits when the capacity is at least its size plus 10240 KiB.
TEST(SystemPartition, RoomIsTheExtractSizePlusTheMargin)
{
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    struct Case {
        uint64_t capacity;
        int64_t extract;
        bool fits;
    } cases[] = {
        {2097152, 2086912, true},   // a 2 GiB RAID device, exactly 10240 KiB to spare
        {2097152, 2086913, false},
        {2490240, 2479999, true},   // 4,980,480 sectors of partition 1
        {10240, 0, true},
        {10239, 0, false},
        {0, 0, false},
        {0, -10240, true},          // a negative size asks for nothing
        {2097152, max, false},  // the sum saturates; it never wraps into "fits"
        {2097152, max - 10239, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemPartitionHasRoom(c.capacity, c.extract), c.fits) << c.capacity << " " << c.extract;
    }
    EXPECT_EQ(SystemPartitionNeededKiB(max), max);
    EXPECT_EQ(SystemPartitionNeededKiB(2086912), 2097152);
}

TEST(SystemPartition, CapacityOfThePartitionOrOfTheResizedLayout)
{
    struct Case {
        int64_t sectors;
        bool resizable;
        uint64_t capacity;
    } cases[] = {
        {4980480, false, 2490240},
        {530082, true, 361431},
        {530082, false, 265041},
        {530083, false, 265041},  // odd sector counts round down
        {0, false, 0},            // an unreadable size counts as nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemPartitionCapacityKiB(c.sectors, c.resizable), c.capacity) << c.sectors;
    }
}

TEST(SystemPartition, OnlyTheTwoOldLayoutsWithRoomBehindThemAreResizable)
{
    EXPECT_TRUE(IsOldSystemPartitionSize(530082));
    EXPECT_TRUE(IsOldSystemPartitionSize(273042));
    for (int64_t other : {530081, 530083, 273041, 273043, 0, 4980480}) {
        EXPECT_FALSE(IsOldSystemPartitionSize(other)) << other;
    }
    EXPECT_FALSE(Partition3LeavesRoomForResize(1333331));
    EXPECT_TRUE(Partition3LeavesRoomForResize(1333332));
    EXPECT_FALSE(Partition3LeavesRoomForResize(0));
}
