// The boot image table: which files of the package go onto the boot
// partition, and the five operations that carry the partition through an
// update: initialise, back up, install (with the new checksum list), verify,
// and restore after a failure. They run in the package directory and work on
// whatever is mounted on "/tmp/bootmnt"; they never lock or mount.
#pragma once
#include <cstdint>
#include <string>

#define BOOT_BACKUP_FOLDER "vexab@ckup"
// Written into the backup folder when its copies are complete and on the
// disk: which installed system they are of, and which names were backed up.
#define BOOT_BACKUP_MARKER ".backup_of"
#define BOOT_CHECKSUM_LIST "checksum.vexa"

struct BootImageRecord {
    char name[32];     // name on the boot partition, and in the checksum list
    char file[32];     // name in the package, placed under it on the partition
    int32_t size;      // bytes occupied (512-byte blocks), set by initialise
    int32_t present;   // 1 when the package carries `file`
    int32_t required;  // 1 when the package must carry it
};

enum : int {
    BOOT_IMAGE_TEMPLATE_ROWS = 8,
    BOOT_IMAGE_TABLE_ROWS = 16,
};

// The working table of a run: filled from the template when the boot media
// stage starts, kept for the rest of the run because a rollback restores
// from it.
struct BootImageTable {
    BootImageRecord rows[BOOT_IMAGE_TABLE_ROWS];
    int count;
};

extern const BootImageRecord kBootImageTemplate[BOOT_IMAGE_TEMPLATE_ROWS];
extern BootImageTable g_boot_images;

// Copies the template into `table` (count 8, nothing present yet).
void UPDTBootImageTableReset(BootImageTable* table);

// Whether the install removes the row's file from the boot partition instead
// of copying it there: the root file system archive belongs there only where
// the system boots from eMMC, the program and its VERSION never do.
bool UPDTBootImageRemovedOnInstall(const BootImageRecord& row, bool support_emmc_boot);

int VEXABootInitPatch(BootImageRecord* table, int count);
// Copies each present image the partition holds into the backup folder, or
// keeps the folder an update that never completed left (see below), adding
// only what it lacks. -1 when the folder cannot be made or read, or an image
// the partition holds cannot be copied or made durable: nothing may be
// installed then.
int VEXABootBackupPatch(BootImageRecord* table, int count);

// What a backup folder found at the start of a backup is.
enum class BootBackupFolder {
    Incomplete,   // no marker (none yet, or the run that made it died during its backup)
    OtherSystem,  // a complete copy of another system than the installed one
    Kept,         // a complete copy of the installed system: the only copy left of it
    Unreadable,   // the marker cannot be read: nothing is known, nothing may be overwritten
};
// What a marker says beside the system: the names the backup tried, and
// the copies it made of them (a name the partition did not hold has none),
// each list separated by blanks.
struct BootBackupMarker {
    std::string names;
    std::string copies;
};
// Reads the marker of `folder` against the installed system's name
// (UPDTInstalledSystemName); for Kept, `marker` gets its lists. A marker
// written before it listed its copies vouches for the required images among
// its names.
BootBackupFolder UPDTBootBackupFolderRead(const char* folder, const char* installed, BootBackupMarker* marker);
// Whether each copy the marker lists is still in `folder`: 1 yes; 0 when
// one is gone (a removal of the folder that a cut stopped), -1 when that
// cannot be told; each logged.
int UPDTBootBackupCopiesPresent(const char* folder, const BootBackupMarker& marker);
// Whether a folder without a marker holds a whole copy of the system that
// runs, left by an earlier updater killed after its install, and must be
// kept. With the boot partition mounted and the package directory current.
bool UPDTBootBackupEarlierCopyKept(const BootImageRecord* table, int count, const char* folder);
// The end of the folder, when the run no longer needs it: made durably
// into a folder no later run keeps (its marker names no system, its
// required copies gone) before the rest is removed, so a cut during the
// removal never leaves a folder that claims copies it lost or passes for
// an earlier updater's whole copy. Failures are logged; the folder stays.
void UPDTBootBackupFolderRemove();
// Removes the marker durably before the folder is copied over. 0 or -1.
int UPDTBootBackupMarkerRemove(const char* folder);
// Writes the marker whole and durably (temporary name, fsync, rename). 0 or -1.
int UPDTBootBackupMarkerWrite(const char* folder, const char* installed, const BootBackupMarker& marker);
// Whether the blank-separated `names` holds `name`.
bool UPDTBootBackupNameListed(const std::string& names, const char* name);
// `leave_checksum_list` (the -r setting) installs the images but keeps the
// partition's old checksum list. 0, -1, or the reason code of a failed
// version read.
int VEXABootInstallPatch(BootImageRecord* table, int count, int leave_checksum_list);
// 0, or the result of the checksum check of "/tmp/bootmnt".
int VEXABootVerifyPatch();
// 0 when every present image was restored, -1 when one failed.
int VEXABootRestorePatch(BootImageRecord* table, int count);
// With the factory partition mounted: bit 0 of `mask` checks the loader
// directory's list, a mask above 1 the partition root's list.
int VEXAFactoryVerifyPatch(int mask);
