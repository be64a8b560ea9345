// Reading the kernel's mount table entry by entry with the C library's
// reader, which also decodes the octal escapes ("\040" for a blank) that the
// kernel writes into mount points.
#pragma once
#include <cstdio>
#include <cstring>
#include <memory>
#include <mntent.h>

// Each entry is read into one buffer of this size; longer lines are cut by
// the reader, never overrun.
inline constexpr size_t MOUNT_ENTRY_BUFFER_SIZE = 4096;

// Union filesystems stack over other mounts and are never the volume or
// partition a caller asks about.
#define MOUNT_TYPE_AUFS "aufs"

struct mount_table_closer {
    void operator()(FILE* f) const { endmntent(f); }
};
using unique_mount_table = std::unique_ptr<FILE, mount_table_closer>;

// The next entry that is not an aufs mount; null at the end of the table.
inline struct mntent* mount_table_next(FILE* table, struct mntent* entry,
                                       char (&buffer)[MOUNT_ENTRY_BUFFER_SIZE])
{
    struct mntent* found;
    while ((found = getmntent_r(table, entry, buffer, sizeof buffer)) != nullptr) {
        if (strcmp(found->mnt_type, MOUNT_TYPE_AUFS) != 0) {
            return found;
        }
    }
    return nullptr;
}
