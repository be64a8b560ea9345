/*
 * Decides whether the update package may be installed and returns a reason code, 0 when it may.
 * UPDTAnalyze fills the package record first, and every later step reads that record: the system
 * partition size, the running system's version and model, and, for a network install, the free
 * space on internal volumes and the system already installed on the disk. UPDTVersionCheck holds
 * the version and build rules for both comparisons. The size helpers compute the needed space,
 * scan the volumes and build the user sentence that UPDTMessageSet receives when space is short.
 * The disk check mounts TMP_ROOT_PATH, and UPDTAnalyze unmounts it on every network path that
 * could reach the mount.
 */
#include "updater/analyze.h"

#include <cstring>
#include <memory>
#include <strings.h>

#include "lib/bounded_format.h"
#include "lib/disk.h"
#include "lib/error.h"
#include "lib/fs_info.h"
#include "lib/key_value.h"
#include "lib/log.h"
#include "updater/installed_system.h"
#include "updater/mount_helpers.h"
#include "updater/progress.h"
#include "updater/run_context.h"
#include "updater/system_partition.h"
#include "updater/update_log.h"

namespace {

// Lets unique_str_list call list_free when it goes out of scope, so every early exit from
// CheckPackageSize releases the list.
struct str_list_deleter {
    void operator()(STR_LIST* list) const { list_free(list); }
};
using unique_str_list = std::unique_ptr<STR_LIST, str_list_deleter>;

// The system installed on the disk, compared with the package in the
// installation environment. A disk without a readable version record (a
// fresh disk) accepts any package.
int check_installed_system(bool network_install, const UPDT_PATCH_VERSION& patch)
{
    char device[32] = {};
    disk_sys_device_path_get(device, sizeof device);
    if (UPDTMountRootPartition(device) != 0) {
        SYSLOG_ERR("fail to mount root partition at %s", TMP_ROOT_PATH);
        return UPDT_REASON_ROOT_MOUNT;
    }
    UPDT_SYSTEM_VERSION installed{};
    int reason = 0;
    // A failed read is taken as a fresh disk: the reason it sets is dropped and the package is
    // accepted.
    if (UPDTSystemVersionGet(TMP_ROOT_PATH, &installed, &reason) != 0) {
        return 0;
    }
    // The boot partition belongs to this system, not to the environment.
    UPDTInstalledSystemRemember(installed);
    // same_build is true here, so a package whose build equals the installed one is accepted; for
    // example, 25556 against 25556 passes.
    if (UPDTVersionCheck(&installed, &patch, network_install, true, &reason) != 0) {
        return reason;
    }
    return 0;
}

// Steps of the analysis up to the point where the running system has been
// judged; 0 when the package passed them.
int check_against_running_system(bool network_install, UPDT_PATCH_VERSION* patch)
{
    int reason = 0;
    // The package record must come first: its extract_size is the input to the partition check
    // just below.
    if (UPDTPatchVersionGet(g_run.package_dir, patch, &reason) != 0) {
        return reason;
    }
    if (!UPDTSystemPartitionFits(patch->extract_size)) {
        UPDTMessageSet(SYSTEM_PARTITION_TOO_SMALL_TEXT);
        return UPDT_REASON_NO_SPACE;
    }
    UPDT_SYSTEM_VERSION running{};
    if (UPDTSystemVersionGet("/", &running, &reason) != 0) {
        return reason;
    }
    // same_build is false here, so an equal build number is accepted only when network_install is
    // true.
    if (UPDTVersionCheck(&running, patch, network_install, false, &reason) != 0) {
        return reason;
    }
    // The model is compared only after the versions pass, so a package for another model that is
    // also too old reports the version reason.
    if (!UPDTSameModel(running, *patch)) {
        SYSLOG_ERR("Org Unique = [%s], New Unique=[%s]", running.unique, patch->unique);
        return UPDT_REASON_OTHER_MODEL;
    }
    return 0;
}

}  // namespace

const char* UPDTMinimumVersionSentence(int system_version)
{
    if (system_version >= UPDT_MIN_DIRECT_VERSION) {
        return nullptr;
    }
    if (system_version <= 200) {
        return "Please upgrade to VXM 2.1 first.";
    }
    if (system_version <= 402) {
        return "Please upgrade to VXM 4.3 first.";
    }
    return "Please upgrade to VXM 5.0 first.";
}

bool UPDTBuildNumberAccepted(int32_t system_build, int32_t patch_build, bool equal_allowed)
{
    // With system build 25426 and patch build 25426, the result is true only when equal_allowed is
    // set. A patch build of 25427 passes in both modes.
    return equal_allowed ? patch_build >= system_build : patch_build > system_build;
}

bool UPDTSameModel(const UPDT_SYSTEM_VERSION& system, const UPDT_PATCH_VERSION& patch)
{
    // The comparison ignores case and reads at most one character less than the size of the
    // system's unique buffer.
    return strncasecmp(system.unique, patch.unique, sizeof system.unique - 1) == 0;
}

int UPDTVersionCheck(const UPDT_SYSTEM_VERSION* system, const UPDT_PATCH_VERSION* patch,
                     bool network_install, bool same_build, int* reason)
{
    // On a null argument, reason is left unwritten, so callers must not read it after this
    // failure.
    if (system == nullptr || patch == nullptr || reason == nullptr) {
        SYSLOG_ERR("bad parameters");
        return -1;
    }
    if (system->major < 2 || patch->major < 2) {
        SYSLOG_ERR("orgMajorVersion=%d, patch version: %d", system->major, patch->major);
        *reason = UPDT_REASON_MAJOR_TOO_OLD;
        return -1;
    }
    // The installation environment installs any version from scratch; a
    // running system must first reach 5.0 along the supported steps.
    if (!network_install && system->version < UPDT_MIN_DIRECT_VERSION) {
        SYSLOG_ERR("orgVXMVersion=%d", system->version);
        UPDTMessageSet(UPDTMinimumVersionSentence(system->version));
        *reason = UPDT_REASON_SYSTEM_TOO_OLD;
        return -1;
    }
    bool accepted = UPDTBuildNumberAccepted(system->build_number, patch->build_number,
                                            network_install || same_build);
    // The pair is logged before the verdict, on every call that gets this far, whether it is
    // accepted or not.
    SYSLOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", system->build_number, patch->build_number);
    if (!accepted) {
        *reason = UPDT_REASON_BUILD_TOO_OLD;
        return -1;
    }
    char line[256];
    bounded_format(line, "Upgrade from version %d.%d.%d.%d to version %d.%d.%d.%d", system->major,
                   system->minor, system->build_phase, system->build_number, patch->major, patch->minor,
                   patch->build_phase, patch->build_number);
    // The upgrade line reaches the update log only when every check above has passed.
    UPDTLogAppend(line);
    return 0;
}

int64_t PackageSpaceRequiredKiB(int64_t package_extract_size_kib)
{
    // The doubling is done in uint64_t, so a size too large for the result wraps instead of
    // overflowing a signed value. For example, 2048 KiB needs 4096 KiB.
    return static_cast<int64_t>(static_cast<uint64_t>(package_extract_size_kib) * 2);
}

void PackageSpaceSentence(char (&sentence)[256], int64_t required_kib)
{
    // One MB is always added, even for an exact multiple: 4096 KiB shows as 5 MB and 1000 KiB as 1
    // MB.
    int64_t shown_mb = required_kib / 1024 + 1;
    bounded_format(sentence, PACKAGE_SPACE_TEXT_FORMAT, static_cast<double>(shown_mb));
}

PackageVolumeScan PackageVolumeScanRun(const STR_LIST* paths, int64_t required_kib,
                                       uint64_t (*avail_bytes)(const char*))
{
    // A null list gives listed 0, so the loop is skipped and the scan reports nothing satisfied.
    PackageVolumeScan scan{paths ? paths->count : 0, 0, false};
    for (int i = 0; i < scan.listed; ++i) {
        const char* path = list_get(paths, i);
        VOLUME_PATH volume{};
        // A path that fails to parse or is not internal counts as external and is skipped.
        if (path == nullptr || volume_path_parse(path, &volume) != 1 || volume.type != VOLUME_TYPE_INTERNAL) {
            ++scan.external;
            continue;
        }
        uint64_t avail_kib = avail_bytes(path) / 1024;
        // The first internal volume with strictly more free KiB than required ends the scan.
        // Volumes after it are not counted, so external can be lower than the true number.
        if (avail_kib > static_cast<uint64_t>(required_kib)) {
            scan.satisfied = true;
            break;
        }
    }
    return scan;
}

int CheckPackageSize(int64_t package_extract_size_kib)
{
    int64_t required = PackageSpaceRequiredKiB(package_extract_size_kib);
    bool passed = false;
    // If the list cannot be allocated, passed stays false and the check fails without a message.
    unique_str_list list(list_alloc(1024));
    if (list) {
        // Ownership is handed to the raw pointer because fs_path_enum takes the list's address and
        // may replace it.
        STR_LIST* raw = list.release();
        FS_PATH_FILTER filter{VOLUME_MOUNT_PREFIX, FS_PATH_RW};
        int enumerated = fs_path_enum(&filter, &raw);
        list.reset(raw);  // the list may have grown into a new block
        if (enumerated != 0) {
            SYSLOG_ERR("Failed to enumerate file system path, errno=%d \n", error_code_get());
        } else {
            PackageVolumeScan scan = PackageVolumeScanRun(list.get(), required, fs_get_fs_avail_size);
            // Without any internal volume there is nothing to check.
            if (scan.external == scan.listed) {
                passed = true;
            } else {
                SYSLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", __func__,
                           scan.listed, scan.external);
                if (scan.satisfied) {
                    passed = true;
                } else {
                    char sentence[256];
                    PackageSpaceSentence(sentence, required);
                    UPDTMessageSet(sentence);
                }
            }
        }
    }
    SYSLOG_ERR("%s, err=%d", __func__, passed ? 0 : -1);
    return passed ? 0 : -1;
}

int UPDTAnalyze(bool network_install, UPDT_PATCH_VERSION* patch)
{
    if (patch == nullptr) {
        SYSLOG_ERR("bad parameters");
        return UPDT_REASON_PATCH_VERSION;
    }
    // The record is zeroed first, so a caller sees zeros in every field that no step filled.
    memset(patch, 0, sizeof *patch);
    int result = check_against_running_system(network_install, patch);
    if (!network_install) {
        return result;  // nothing was mounted
    }
    // The space check runs only when the analysis has passed and PYTHON_PACKAGE_DIR exists, and
    // its failure replaces the result with UPDT_REASON_NO_SPACE.
    if (result == 0 && file_check_dir(PYTHON_PACKAGE_DIR) == 1 && CheckPackageSize(patch->package_extract_size) != 0) {
        result = UPDT_REASON_NO_SPACE;
    }
    if (g_run.support_ubifs_volume) {
        // The root filesystem is a UBI volume: no system partition to compare.
        return result;
    }
    if (result == 0) {
        // The disk check runs only after every earlier step has passed, and it reads the record
        // those steps filled.
        result = check_installed_system(network_install, *patch);
    }
    // Whatever happened, nothing stays mounted on /tmpRoot.
    UPDTUmount(TMP_ROOT_PATH);
    return result;
}
