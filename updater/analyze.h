// Whether the package in the package directory may be applied to this
// appliance: versions, model identifier and free space.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib/str_list.h"
#include "updater/version.h"

#define PYTHON_PACKAGE_DIR "/var/packages/Python"
#define VOLUME_MOUNT_PREFIX "/volume"

// Reason codes of the analysis beyond those of the version readers.
enum : int {
    UPDT_REASON_ROOT_MOUNT = 5,
    UPDT_REASON_BUILD_TOO_OLD = 10,
    UPDT_REASON_OTHER_MODEL = 12,
    UPDT_REASON_MAJOR_TOO_OLD = 13,
    UPDT_REASON_NO_SPACE = 16,
    UPDT_REASON_SYSTEM_TOO_OLD = 20,
};

// Oldest running system that may be updated directly (outside the
// installation environment): VXM 5.0.
constexpr int UPDT_MIN_DIRECT_VERSION = 500;

#define SYSTEM_PARTITION_TOO_SMALL_TEXT \
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default."
#define PACKAGE_SPACE_TEXT_FORMAT \
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available."

// 0 when the package may be applied, else a reason code. Fills `patch`,
// which the driver keeps for the staging. Leaves nothing mounted.
int UPDTAnalyze(bool network_install, UPDT_PATCH_VERSION* patch);
// 0 when the version rules allow going from `system` to `patch`; -1 with
// `reason` set to 10, 13 or 20; -1 without a reason for bad parameters.
// On acceptance, the "Upgrade from version" line goes to the update log.
int UPDTVersionCheck(const UPDT_SYSTEM_VERSION* system, const UPDT_PATCH_VERSION* patch,
                     bool network_install, bool same_build, int* reason);
// 0 when an internal read-write volume has more than twice the package
// archives' extract size available (or there is no internal volume), else -1.
int CheckPackageSize(int64_t package_extract_size_kib);

// The rules on plain inputs.

// The sentence that tells the user which version to install first, for a
// running system of `system_version` (major * 100 + minor); null from 5.0 on.
const char* UPDTMinimumVersionSentence(int system_version);
bool UPDTBuildNumberAccepted(int32_t system_build, int32_t patch_build, bool equal_allowed);
// Model identifiers are the same model when they agree over the whole field,
// in any letter case.
bool UPDTSameModel(const UPDT_SYSTEM_VERSION& system, const UPDT_PATCH_VERSION& patch);
// Twice the package extract size (wraps rather than overflowing).
int64_t PackageSpaceRequiredKiB(int64_t package_extract_size_kib);
// The message sentence for a required space in KiB, in whole MB plus one.
void PackageSpaceSentence(char (&sentence)[256], int64_t required_kib);

struct PackageVolumeScan {
    int listed;      // paths in the list, internal and external
    int external;    // paths that are no internal volume, up to where the walk stopped
    bool satisfied;  // an internal volume has more than the required space
};
// Walks the mount points of `paths` in order until an internal volume has
// more than `required_kib` available; `avail_bytes` reports a path's free
// bytes (0 when unknown).
PackageVolumeScan PackageVolumeScanRun(const STR_LIST* paths, int64_t required_kib,
                                       uint64_t (*avail_bytes)(const char*));
