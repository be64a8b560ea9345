// The kernel's mount table, the volumes mounted in it and their free space.
#pragma once
#include <cstdint>
#include <cstdio>

#include "lib/str_list.h"

#define PROC_MOUNTS_PATH "/proc/mounts"

enum : int32_t { FS_MOUNT_RW = 1, FS_MOUNT_RO = 2 };

enum : int32_t {
    FS_TYPE_FAT = 0,
    FS_TYPE_EXT3 = 1,
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_ZFS = 4,
    FS_TYPE_NTFS = 5,
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
};

struct FS_INFO {
    char path[256];
    char device[256];
    uint64_t available_bytes;
    uint64_t total_bytes;
    int32_t mount_state;
    int32_t fs_type;
    uint64_t free_inodes;
    uint64_t total_inodes;
};

enum : int { FS_PATH_RW = 0x1, FS_PATH_RO = 0x2 };

struct FS_PATH_FILTER {
    const char* prefix;  // null: any mount point
    int mode;            // FS_PATH_RW / FS_PATH_RO bits, 0: any
};

enum : int32_t {
    VOLUME_TYPE_INTERNAL = 1,
    VOLUME_TYPE_X = 2,
    VOLUME_TYPE_USB = 4,
    VOLUME_TYPE_SATA = 8,
    VOLUME_TYPE_GLUSTER = 64,
};

struct VOLUME_PATH {
    int32_t number;
    int32_t type;
};

// Fills one record per entry of `mount_points` that is mounted; slot i of the
// handed-out array belongs to entry i (null when not mounted). The caller
// frees the records with fs_info_free and the array with free().
int FSInfoGetAll(STR_LIST* mount_points, FS_INFO*** rgpFSInfo);
int fs_info_get(const char* path, FS_INFO** info);
void fs_info_free(FS_INFO* info);
int fs_path_enum(const FS_PATH_FILTER* filter, STR_LIST** list);
int volume_path_parse(const char* path, VOLUME_PATH* volume);
uint64_t fs_get_fs_avail_size(const char* path);

// Stream cores of FSInfoGetAll and fs_path_enum: `mounts` is a mount table in
// the kernel's format, already open; the caller closes it.
int fs_info_get_all_stream(FILE* mounts, STR_LIST* mount_points, FS_INFO*** rgpFSInfo);
int fs_path_enum_stream(FILE* mounts, const FS_PATH_FILTER* filter, STR_LIST** list);
