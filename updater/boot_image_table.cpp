#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>

#include "boot/boot_lock.h"
#include "lib/bounded_format.h"
#include "lib/log.h"
#include "updater/boot_images.h"

// The package file of the vendor data is "vender"; on the partition it is
// "vendor". Each operation uses the name its step names.
const BootImageRecord kBootImageTemplate[BOOT_IMAGE_TEMPLATE_ROWS] = {
    {"zImage", "zImage", 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 1},
    {"vendor", "vender", 0, 0, 0},
    {"grub_cksum.vexa", "grub_cksum.vexa", 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0},
    {"updater", "updater", 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0},
    {BOOT_CHECKSUM_LIST, BOOT_CHECKSUM_LIST, 0, 0, 0},
};

BootImageTable g_boot_images;

void UPDTBootImageTableReset(BootImageTable* table)
{
    memset(table, 0, sizeof *table);
    memcpy(table->rows, kBootImageTemplate, sizeof kBootImageTemplate);
    table->count = BOOT_IMAGE_TEMPLATE_ROWS;
}

namespace {

// Bytes occupied on disk; a file beyond the field's range is held at its limit.
int32_t occupied_bytes(const struct stat& st)
{
    long long bytes = static_cast<long long>(st.st_blocks) * 512;
    return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

// A row the package does not carry: a required one ends the walk; for the
// others note what the partition's own copy occupies.
int note_absent_image(BootImageRecord& row)
{
    row.present = 0;
    if (row.required) {
        SYSLOG_ERR("Lake of %s for upgrade", row.file);
        return -1;
    }
    char path[4096];
    bounded_format(path, "%s/%s", BOOT_MOUNT_POINT, row.file);
    struct stat st {};
    if (stat(path, &st) != 0) {
        if (errno == ENOENT) {
            row.size = 0;
            return 0;
        }
        SYSLOG_ERR("Failed to stat file %s", path);
        return -1;
    }
    row.size = occupied_bytes(st);
    return 0;
}

}  // namespace

int VEXABootInitPatch(BootImageRecord* table, int count)
{
    for (int i = 0; i < count; ++i) {
        BootImageRecord& row = table[i];
        struct stat st {};
        if (stat(row.file, &st) != 0) {
            if (errno != ENOENT) {
                SYSLOG_FN(LOG_ERR, "failed to stat file %s", row.file);
                return -1;
            }
            if (note_absent_image(row) != 0) {
                return -1;
            }
            continue;
        }
        row.present = 1;
        row.size = occupied_bytes(st);
    }
    return 0;
}
