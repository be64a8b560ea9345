// Whether the root-filesystem archive of a package, once extracted at the
// next boot, fits the system partition.
#pragma once
#include <cstdint>

#define SYSTEM_DISK_PATH "/dev/sda"
#define RAID_SYSTEM_DEVICE_PATH "/dev/md0"

// The extracted archive needs this much room beyond its own size.
constexpr int64_t SYSTEM_PARTITION_MARGIN_KIB = 10240;
// What a system partition of an old layout holds once it has been resized.
constexpr uint64_t SYSTEM_PARTITION_RESIZED_KIB = 361431;
// The two partition 1 sizes (sectors) of the old layouts.
constexpr int64_t OLD_SYSTEM_PARTITION_SECTORS_A = 530082;
constexpr int64_t OLD_SYSTEM_PARTITION_SECTORS_B = 273042;
// Partition 3 must start beyond this sector to leave room for the resize.
constexpr uint64_t RESIZE_MIN_PARTITION3_START = 1333331;

// 1 when the archive of `extract_size_kib` fits (or no check applies), 0
// when it does not or the capacity cannot be determined.
int UPDTSystemPartitionFits(int64_t extract_size_kib);
// 1 when partition 1 of the system disk has one of the old sizes and
// partition 3 starts far enough out for it to grow, else 0.
int UPDTSystemPartitionResizable(int64_t partition1_sectors);

// The rules themselves, on plain numbers.
bool SystemPartitionHasRoom(uint64_t capacity_kib, int64_t extract_size_kib);
// Extract size plus the margin, saturated instead of overflowing.
int64_t SystemPartitionNeededKiB(int64_t extract_size_kib);
bool IsOldSystemPartitionSize(int64_t partition1_sectors);
bool Partition3LeavesRoomForResize(uint64_t partition3_start);
uint64_t SystemPartitionCapacityKiB(int64_t partition1_sectors, bool resizable);
