/*
 * Decides whether a package's extracted root-filesystem archive will fit the system partition.
 * UPDTSystemPartitionFits passes UBI-volume models outright. Otherwise it takes the capacity from
 * the RAID device's byte size or from partition 1's sector count, and compares it with the extract
 * size plus the margin. The rules on plain numbers are kept apart from the disk queries, which
 * only gather the numbers and log their failures.
 */
#include "updater/system_partition.h"

#include <fcntl.h>
#include <limits>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "lib/disk.h"
#include "lib/log.h"
#include "lib/raii.h"
#include "updater/run_context.h"

namespace {

// Capacity of the RAID system device in KiB; false when it cannot be read.
bool raid_capacity_kib(uint64_t* capacity)
{
    unique_fd device(open(RAID_SYSTEM_DEVICE_PATH, O_RDONLY | O_CLOEXEC));
    if (!device) {
        SYSLOG_ERR("Failed to open [%s]", RAID_SYSTEM_DEVICE_PATH);
        return false;
    }
    uint64_t bytes = 0;
    if (ioctl(device.get(), BLKGETSIZE64, &bytes) != 0) {
        SYSLOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
        return false;
    }
    *capacity = bytes / 1024;
    return true;
}

// Capacity of partition 1 of the system disk in KiB, counted as resized
// when its layout allows that; false when the partition cannot be queried.
bool disk_capacity_kib(uint64_t* capacity)
{
    uint64_t start = 0;
    uint32_t type = 0;
    // Only the returned sector count of partition 1 is used here; a negative value is the query's
    // failure.
    int64_t sectors = RCPartitionConfigs(1, SYSTEM_DISK_PATH, &start, &type);
    if (sectors < 0) {
        SYSLOG_ERR("RCPartitionConfigs(/dev/sda1) failed");
        return false;
    }
    *capacity = SystemPartitionCapacityKiB(sectors, UPDTSystemPartitionResizable(sectors) == 1);
    return true;
}

}  // namespace

int64_t SystemPartitionNeededKiB(int64_t extract_size_kib)
{
    // The size is checked before adding so the sum cannot overflow. Any size above the maximum
    // minus 10240 yields the maximum instead of wrapping negative, and a negative need would pass
    // every check.
    if (extract_size_kib > std::numeric_limits<int64_t>::max() - SYSTEM_PARTITION_MARGIN_KIB) {
        return std::numeric_limits<int64_t>::max();
    }
    return extract_size_kib + SYSTEM_PARTITION_MARGIN_KIB;
}

bool SystemPartitionHasRoom(uint64_t capacity_kib, int64_t extract_size_kib)
{
    int64_t needed = SystemPartitionNeededKiB(extract_size_kib);
    // A negative need (a negative extract size) fits anything.
    return needed <= 0 || static_cast<uint64_t>(needed) <= capacity_kib;
}

bool IsOldSystemPartitionSize(int64_t partition1_sectors)
{
    return partition1_sectors == OLD_SYSTEM_PARTITION_SECTORS_A ||
           partition1_sectors == OLD_SYSTEM_PARTITION_SECTORS_B;
}

bool Partition3LeavesRoomForResize(uint64_t partition3_start)
{
    return partition3_start > RESIZE_MIN_PARTITION3_START;
}

uint64_t SystemPartitionCapacityKiB(int64_t partition1_sectors, bool resizable)
{
    if (resizable) {
        return SYSTEM_PARTITION_RESIZED_KIB;
    }
    // Two sectors make one KiB; a zero or negative count gives no capacity.
    return partition1_sectors > 0 ? static_cast<uint64_t>(partition1_sectors) / 2 : 0;
}

int UPDTSystemPartitionResizable(int64_t partition1_sectors)
{
    uint64_t start = 0;
    uint32_t type = 0;
    if (RCPartitionConfigs(3, SYSTEM_DISK_PATH, &start, &type) < 0) {
        SYSLOG_ERR("RCPartitionConfigs(/dev/sda3) failed");
        // A partition 3 that cannot be queried counts as leaving no room to grow.
        return 0;
    }
    if (!Partition3LeavesRoomForResize(start)) {
        SYSLOG_ERR("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    return IsOldSystemPartitionSize(partition1_sectors) ? 1 : 0;
}

int UPDTSystemPartitionFits(int64_t extract_size_kib)
{
    // Models whose root filesystem is a UBI volume have no such partition.
    if (g_run.support_ubifs_volume) {
        return 1;
    }
    uint64_t capacity = 0;
    bool known = conf_support_raid() ? raid_capacity_kib(&capacity) : disk_capacity_kib(&capacity);
    if (!known) {
        return 0;
    }
    // For example, a capacity of 136521 KiB and an extract of 130000 need 140240, so the archive
    // does not fit.
    if (!SystemPartitionHasRoom(capacity, extract_size_kib)) {
        SYSLOG_ERR("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(capacity),
                   static_cast<long long>(SystemPartitionNeededKiB(extract_size_kib)));
        return 0;
    }
    return 1;
}
