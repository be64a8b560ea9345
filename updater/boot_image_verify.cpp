// Verifying what the update wrote against the checksum lists on the
// partition: the boot partition's root list, and the factory partition's
// loader directory and root lists.
#include "boot/boot_lock.h"
#include "lib/bounded_format.h"
#include "lib/cksum.h"
#include "lib/log.h"
#include "updater/boot_images.h"
#include "updater/factory_update.h"

int VEXABootVerifyPatch()
{
    int result = cksum_file_check(BOOT_MOUNT_POINT);
    if (result != 0) {
        SYSLOG_FN(LOG_ERR, "fail to copy checksum file.");
    }
    return result;
}

int VEXAFactoryVerifyPatch(int mask)
{
    // The list the factory update wrote beside the board's loader.
    const char* loader_dir = UPDTFactoryLayoutGet().loader_dir;
    if (mask == 0) {
        SYSLOG_FN(LOG_ERR, "invalid parameters.");
        return -1;
    }
    if (mask & 1) {
        char path[4096];
        bounded_format(path, "%s/%s", BOOT_MOUNT_POINT, loader_dir);
        if (cksum_file_check(path) != 0) {
            SYSLOG_FN(LOG_ERR, "fail to verify checksum.");
            return -1;
        }
    }
    if (mask > 1 && cksum_file_check(BOOT_MOUNT_POINT) != 0) {
        SYSLOG_FN(LOG_ERR, "fail to verify checksum.");
        return -1;
    }
    return 0;
}
