// The system disk: which device holds the system partition, the model's
// RAID/SAS flags, and the partition query over the platform's sfdisk.
#pragma once
#include <cstddef>
#include <cstdint>

#define SFDISK_PATH "/sbin/sfdisk"

int disk_sys_device_path_get(char* buffer, size_t size);
int conf_support_raid();
int conf_support_sas();

// Size in 512-byte sectors of partition `partition` of `disk` ("sda" or
// "/dev/sda"); the start sector and type code are written only on success.
int64_t RCPartitionConfigs(int partition, const char* disk, uint64_t* start, uint32_t* type);
