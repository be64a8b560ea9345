/*
 * Decides, for the -d mode, whether the package may go over the system installed on the disk. The
 * installed root is mounted at TMP_ROOT_PATH, its version is compared there with the package's,
 * and the mount point is then released. The comparison reads that mount, so it runs only after a
 * successful mount.
 */
#include "updater/disk_version.h"

#include "lib/disk.h"
#include "lib/log.h"
#include "updater/analyze.h"
#include "updater/mount_helpers.h"
#include "updater/run_context.h"
#include "updater/version.h"

namespace {

#define UBI_ROOTFS_VOLUME "ubi0:rootfs"
#define DISK_VERSION_MOUNT_FAILED 5

// Takes the UBI rootfs volume when the run supports it, otherwise the root partition of the system
// device; either failure gives 5.
int mount_installed_root()
{
    if (g_run.support_ubifs_volume) {
        if (UPDTMountVolume(UBI_ROOTFS_VOLUME, TMP_ROOT_PATH, true) != 0) {
            SYSLOG_ERR("Fail to mount ubifs root on [%s]", TMP_ROOT_PATH);
            return DISK_VERSION_MOUNT_FAILED;
        }
        return 0;
    }
    char device[32] = "";
    disk_sys_device_path_get(device, sizeof device);
    if (UPDTMountRootPartition(device) != 0) {
        SYSLOG_ERR("fail to mount root partition at %s", TMP_ROOT_PATH);
        return DISK_VERSION_MOUNT_FAILED;
    }
    return 0;
}

int compare_installed_with_package(const char* package_dir)
{
    UPDT_SYSTEM_VERSION system{};
    int reason = 0;
    // A disk without an installed system has nothing the package could be
    // too old for.
    if (UPDTSystemVersionGet(TMP_ROOT_PATH, &system, &reason) != 0) {
        return 0;
    }
    UPDT_PATCH_VERSION patch{};
    // From here on, a refusal returns the reason code that the version calls set, and it becomes
    // the mode's exit status.
    if (UPDTPatchVersionGet(package_dir, &patch, &reason) != 0) {
        return reason;
    }
    if (UPDTVersionCheck(&system, &patch, true, true, &reason) != 0) {
        return reason;
    }
    return 0;
}

}  // namespace

int UPDTDiskVersionCheck(const char* package_dir)
{
    if (!g_run.network_install) {
        SYSLOG_ERR("Bad parameters: is network install: %d", 0);
        return -1;
    }
    int result = mount_installed_root();
    if (result == 0) {
        result = compare_installed_with_package(package_dir);
    }
    // Released on every path, including after a failed mount, so no later step finds TMP_ROOT_PATH
    // still occupied.
    UPDTUmount(TMP_ROOT_PATH);
    return result;
}
