// The last steps of a run that prepare the appliance for what comes after the
// reboot: the boot images kept on the system partition for a later system
// migration, and the first-boot markers on the volume.
#pragma once

// The folder on the system partition that keeps the boot images and
// firmware tools of the installed package.
#define MIGRATION_IMAGE_DIR "/.vexa/patch"

// Markers on the volume, read by the first boot of the new system when the
// package asks for a volume to be created ("createvolume").
#define PATCH_CREATE_VOLUME "createvolume"
#define MARKER_INSTALL_PACKAGE ".manutil_install_package"
#define MARKER_CREATE_VOLUME ".assistant_install_create_vol"
#define MARKER_VOLUME_SIZE ".manutil_volume_size"
#define MARKER_VOLUME_SIZE_KEY "size"

// Copies the package's boot image set into MIGRATION_IMAGE_DIR on the system
// partition, mounted on "/tmpRoot" for the time of the copy. Skipped on USB
// stations. Never fails the run; every failure is logged.
void UPDTMigrationImageBackup();

// Leaves the first-boot markers when the package directory holds
// "createvolume", then reports stage "C" complete (100). Never fails the run.
void UPDTPostAction();
