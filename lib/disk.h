// The system disk: which device holds the system partition, the model's
// RAID/SAS flags, and the partition query over the platform's sfdisk.
#pragma once
#include <cstddef>
#include <cstdint>

#define SFDISK_PATH "/sbin/sfdisk"

// Writes the device of the system partition ("/dev/md0" on RAID models,
// "/dev/sda1" otherwise) into `buffer`, cut to fit; -1 with the buffer
// untouched for an unusable buffer or a SAS model.
int disk_sys_device_path_get(char* buffer, size_t size);
int conf_support_raid();
int conf_support_sas();

// Size in 512-byte sectors of partition `partition` of `disk` ("sda" or
// "/dev/sda"); the start sector and type code are written only on success.
int64_t RCPartitionConfigs(int partition, const char* disk, uint64_t* start, uint32_t* type);

// The decision of disk_sys_device_path_get once the RAID flag is known; the
// SAS flag is asked only for non-RAID models.
int disk_sys_device_path_choose(int support_raid, int (*support_sas)(), char* buffer, size_t size);

// The partition tool's selector ("-N<partition>") and disk path ("/dev/<disk>")
// for a query; -1 for a partition below 1, a null disk, or a disk name too
// long for the path.
enum : size_t { RC_PARTITION_ARG_SIZE = 64 };
int rc_partition_tool_args(int partition, const char* disk, char (&selector)[RC_PARTITION_ARG_SIZE],
                           char (&disk_path)[RC_PARTITION_ARG_SIZE]);
// Parses the tool's first output line: the size in sectors, with the start
// sector and type code stored (when not null); -1 when the line lacks a word.
int64_t rc_partition_line_parse(const char* line, uint64_t* start, uint32_t* type);
