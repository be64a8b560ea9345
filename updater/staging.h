// Staging of the update on the data volume: the root-filesystem archive
// (extracted or moved) and the package archives go there under fixed names,
// where the first boot of the new system picks them up.
#pragma once
#include <cstdint>

#include "updater/version.h"

// Names in the package directory.
#define PATCH_ROOTFS_ARCHIVE "hda1.tgz"
#define PATCH_PACKAGES "packages"
#define PATCH_INDEXDB "indexdb.tgz"
#define PATCH_VEXAHDPACK_IMG "vexahdpack_img.tgz"

// Names on the volume.
#define STAGED_ROOTFS_TAR "VexaUpgrade.tar"
#define STAGED_ROOTFS_TGZ "VexaUpgrade.tar.gz"
#define STAGED_PACKAGES "VexaUpgradePackages"
#define STAGED_INDEXDB "VexaUpgradeIndexdb.tgz"
#define STAGED_VEXAHDPACK_IMG "VexaUpgradeVexahdpackImg.tgz"

// Room the volume must keep beyond the extracted sizes, in KiB.
#define STAGING_FREE_MARGIN_KIB 10240

// Stages the package of the current run (g_run, g_settings) on the volume.
// `patch` carries the announced extract sizes. 0 on success; -1 when the
// root-filesystem archive could be neither moved nor extracted, after the
// staged files have been removed again.
int UPDTStaging(const UPDT_PATCH_VERSION* patch);

// Removes every staged name that exists on the volume of the current run.
void UPDTRemoveStagedFiles();

// The four announced extract sizes added up, in KiB. The sizes come from the
// package, so a sum beyond the 64-bit range saturates instead of wrapping.
int64_t UPDTExtractTotalKib(const UPDT_PATCH_VERSION* patch);

// True when `free_kib` holds the extracted parts (`total_kib`, above 0) plus
// the margin.
bool UPDTVolumeHasRoomToExtract(int64_t total_kib, uint64_t free_kib);
