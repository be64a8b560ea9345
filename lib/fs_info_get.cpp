// Describing mounted filesystems: device, sizes, read-only state and type of
// the mount points a caller asks for, read from the kernel's mount table.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/statfs.h>

#include "lib/bounded_format.h"
#include "lib/error.h"
#include "lib/fs_info.h"
#include "lib/log.h"
#include "lib/mount_table.h"
#include "lib/raii.h"

namespace {

// Size of the request list that fs_info_get builds for its one path.
constexpr int SINGLE_PATH_LIST_SIZE = 1024;

struct MagicType {
    uint32_t magic;
    int32_t type;
};

// Filesystem magic numbers as statfs reports them. Any ext filesystem not
// mounted as "ext4" shares the ext2/ext3 magic; NFS and tmpfs count as ext3.
constexpr MagicType MAGIC_TYPES[] = {
    {0x4D44, FS_TYPE_FAT},           {0xEF53, FS_TYPE_EXT3},
    {0x6969, FS_TYPE_EXT3},          {0x01021994, FS_TYPE_EXT3},
    {0x9123683E, FS_TYPE_BTRFS},     {0x2FC12FC1, FS_TYPE_ZFS},
    {0x5346544E, FS_TYPE_NTFS},      {0x65735546, FS_TYPE_NTFS},
    {0xFF534D42, FS_TYPE_CIFS},      {0x482B, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},       {0x15013346, FS_TYPE_UDF},
    {0x24051905, FS_TYPE_UBIFS},
};

// The type code of a mount: the mount-type name decides for ext4 and
// glusterfs, the magic number for the rest. -1 for an unknown filesystem.
int32_t fs_type_of(const char* mount_type, uint32_t magic)
{
    if (strcmp(mount_type, "ext4") == 0) {
        return FS_TYPE_EXT4;
    }
    if (strcmp(mount_type, "fuse.glusterfs") == 0) {
        return FS_TYPE_GLUSTERFS;
    }
    for (const MagicType& m : MAGIC_TYPES) {
        if (m.magic == magic) {
            return m.type;
        }
    }
    return -1;
}

// A filesystem that the kernel flagged as corrupt is as good as read-only.
int32_t mount_state_of(const char* options)
{
    if (strncmp(options, "ro", 2) == 0 || strstr(options, "corrupt") != nullptr) {
        return FS_MOUNT_RO;
    }
    return FS_MOUNT_RW;
}

// The request index whose path equals `mount_point`, or -1. The search
// starts at the cursor and goes round the list once; the cursor stays on a
// match, so requests listed in mount-table order cost one comparison each.
int find_request(const STR_LIST* requests, const char* mount_point, int* cursor)
{
    const int count = requests->count;
    for (int tried = 0; tried < count; ++tried) {
        const int index = (*cursor + tried) % count;
        const char* path = list_get(requests, index);
        if (path != nullptr && strcmp(path, mount_point) == 0) {
            *cursor = index;
            return index;
        }
    }
    return -1;
}

// Frees every record of the array, then the array itself.
void release_all(FS_INFO** records, int count)
{
    for (int i = 0; i < count; ++i) {
        fs_info_free(records[i]);
    }
    free(records);
}

}  // namespace

int fs_info_get_all_stream(FILE* mounts, STR_LIST* mount_points, FS_INFO*** rgpFSInfo)
{
    if (rgpFSInfo != nullptr) {
        *rgpFSInfo = nullptr;
    }
    if (mounts == nullptr || mount_points == nullptr || rgpFSInfo == nullptr) {
        SYSLOG_ERR("null input found in FSInfoGetAll()");
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }
    const int slots = mount_points->count;
    // One slot at least, so that an empty request list still gets an array.
    auto** records = static_cast<FS_INFO**>(calloc(slots > 0 ? slots : 1, sizeof(FS_INFO*)));
    if (records == nullptr) {
        SYSLOG_ERR("Failed to calloc for FS_INFO pointer array");
        ERROR_SET(ERROR_OUT_OF_MEMORY);
        return -1;
    }

    int filled = 0;
    int cursor = 0;
    struct mntent entry {};
    char buffer[MOUNT_ENTRY_BUFFER_SIZE];
    while (slots > 0 && mount_table_next(mounts, &entry, buffer) != nullptr) {
        const int index = find_request(mount_points, entry.mnt_dir, &cursor);
        if (index < 0) {
            continue;
        }
        auto* info = static_cast<FS_INFO*>(calloc(1, sizeof(FS_INFO)));
        if (info == nullptr) {
            SYSLOG_ERR("Failed to calloc for %s", entry.mnt_dir);
            ERROR_SET(ERROR_OUT_OF_MEMORY);
            release_all(records, slots);
            return -1;
        }
        // The same mount point mounted again: the later entry is the one in
        // effect, so it replaces the earlier record.
        fs_info_free(records[index]);
        records[index] = info;

        const char* path = list_get(mount_points, index);
        bounded_format(info->path, "%s", path);
        bounded_format(info->device, "%s", entry.mnt_fsname);
        info->mount_state = mount_state_of(entry.mnt_opts);

        struct statfs st {};
        if (statfs(path, &st) != 0) {
            SYSLOG_ERR("Failed to statfs %s", path);
            fs_info_free(info);
            records[index] = nullptr;
            continue;
        }
        info->available_bytes = static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
        info->total_bytes = static_cast<uint64_t>(st.f_bsize) * st.f_blocks;
        info->free_inodes = st.f_ffree;
        info->total_inodes = st.f_files;
        info->fs_type = fs_type_of(entry.mnt_type, static_cast<uint32_t>(st.f_type));
        if (info->fs_type < 0) {
            fs_info_free(info);
            records[index] = nullptr;
            continue;
        }
        ++filled;
    }
    *rgpFSInfo = records;
    return filled;
}

int FSInfoGetAll(STR_LIST* mount_points, FS_INFO*** rgpFSInfo)
{
    if (mount_points == nullptr || rgpFSInfo == nullptr) {
        if (rgpFSInfo != nullptr) {
            *rgpFSInfo = nullptr;
        }
        SYSLOG_ERR("null input found in FSInfoGetAll()");
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }
    unique_mount_table mounts(setmntent(PROC_MOUNTS_PATH, "r"));
    if (!mounts) {
        *rgpFSInfo = nullptr;
        SYSLOG_ERR("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    return fs_info_get_all_stream(mounts.get(), mount_points, rgpFSInfo);
}

int fs_info_get(const char* path, FS_INFO** info)
{
    if (path == nullptr || info == nullptr) {
        SYSLOG_ERR("bad parameter");
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }
    STR_LIST* request = list_alloc(SINGLE_PATH_LIST_SIZE);
    if (request == nullptr) {
        return -1;
    }
    scope_guard free_request([&] { list_free(request); });
    if (list_append(&request, path) < 0) {
        return -1;
    }
    FS_INFO** records = nullptr;
    const int count = FSInfoGetAll(request, &records);
    if (records == nullptr) {
        SYSLOG_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
        return count;
    }
    *info = records[0];
    free(records);
    return count;
}

void fs_info_free(FS_INFO* info)
{
    free(info);
}
