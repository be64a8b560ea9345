// Which block device holds the system partition: the RAID device on RAID
// models, otherwise the first partition of the first disk.
#include "lib/bounded_format.h"
#include "lib/disk.h"
#include "lib/log.h"

namespace {

constexpr const char* RAID_SYSTEM_DEVICE = "/dev/md0";
constexpr const char* DEVICE_DIR = "/dev";
constexpr const char* DISK_PREFIX = "sd";

}  // namespace

int disk_sys_device_path_choose(int support_raid, int (*support_sas)(), char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        SYSLOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (support_raid) {
        bounded_format_n(buffer, size, "%s", RAID_SYSTEM_DEVICE);
        return 0;
    }
    if (support_sas != nullptr && support_sas() == 1) {
        SYSLOG_ERR("SAS model should goes here ! Please check vexainfo.conf or implement 1 bay sas logic here");
        return -1;
    }
    bounded_format_n(buffer, size, "%s/%sa1", DEVICE_DIR, DISK_PREFIX);
    return 0;
}

int disk_sys_device_path_get(char* buffer, size_t size)
{
    // The RAID flag is read first, whatever the buffer.
    const int support_raid = conf_support_raid();
    return disk_sys_device_path_choose(support_raid, conf_support_sas, buffer, size);
}
