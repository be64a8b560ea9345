// Listing the mount points of the kernel's mount table that pass a prefix and
// read-write/read-only filter.
#include <cstring>

#include "lib/fs_info.h"
#include "lib/log.h"
#include "lib/mount_table.h"

namespace {

// A null filter passes every entry. The prefix is compared only over its own length, so prefix
// "/volume1" also passes "/volume10".
bool passes_filter(const FS_PATH_FILTER* filter, const struct mntent* entry)
{
    if (filter == nullptr) {
        return true;
    }
    if (filter->prefix != nullptr &&
        strncmp(entry->mnt_dir, filter->prefix, strlen(filter->prefix)) != 0) {
        return false;
    }
    if (filter->mode == 0) {
        return true;
    }
    // Only the start of the options decides. With mode FS_PATH_RW | FS_PATH_RO, options beginning
    // "ro" or "rw" pass, and options beginning with anything else pass no nonzero mode.
    const bool read_only = strncmp(entry->mnt_opts, "ro", 2) == 0;
    const bool read_write = strncmp(entry->mnt_opts, "rw", 2) == 0;
    return (read_only && (filter->mode & FS_PATH_RO) != 0) ||
           (read_write && (filter->mode & FS_PATH_RW) != 0);
}

}  // namespace

int fs_path_enum_stream(FILE* mounts, const FS_PATH_FILTER* filter, STR_LIST** list)
{
    // The list must already exist, since entries go after what it holds; list_append may replace
    // *list with a grown block.
    if (mounts == nullptr || list == nullptr || *list == nullptr) {
        SYSLOG(LOG_DEBUG, "bad parameter");
        return -1;
    }
    struct mntent entry {};
    char buffer[MOUNT_ENTRY_BUFFER_SIZE];
    while (mount_table_next(mounts, &entry, buffer) != nullptr) {
        if (passes_filter(filter, &entry)) {
            // A mount point that cannot be added is left out; the others
            // are still listed.
            (void)list_append(list, entry.mnt_dir);
        }
    }
    // 0 even when nothing passed the filter or some appends failed.
    return 0;
}

int fs_path_enum(const FS_PATH_FILTER* filter, STR_LIST** list)
{
    if (list == nullptr || *list == nullptr) {
        SYSLOG(LOG_DEBUG, "bad parameter");
        return -1;
    }
    unique_mount_table mounts(setmntent(PROC_MOUNTS_PATH, "r"));
    if (!mounts) {
        SYSLOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    return fs_path_enum_stream(mounts.get(), filter, list);
}
