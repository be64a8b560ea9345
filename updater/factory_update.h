// The factory partition (/dev/vexaboot1): bringing its boot loader up to
// date, and the group update's copy of the kernel, RAM disk and loader
// configuration onto it. Both run in the package directory (the sources are
// relative to it) and open the partition only through the boot device lock.
#pragma once

#define FACTORY_GRUB_VERSION_FILE "GRUB_VER"
#define FACTORY_GRUB_VERSION_KEY "GRUB_VERSION"
// Marks a package whose kernel, RAM disk and loader configuration also go
// onto the factory partition in a group update.
#define FACTORY_SPECIAL_UPDATE_MARKER ".update_vexaboot1"

// Where a board keeps its boot loader on the factory partition, and the
// oldest installed build that already boots with the loader it has.
struct FactoryLayout {
    const char* loader_dir;   // relative to the partition root, ends with "/"
    const char* loader_file;  // in the package and in `loader_dir`
    const char* config_file;  // in the package and in `loader_dir`
    int build_threshold;      // installed builds below it get the new loader
};

// The maker's own boards ("Tavrenk") boot through EFI, every other board
// through GRUB.
const FactoryLayout& UPDTFactoryLayoutGet();
// The layout of the maker's own boards (true) or of every other board.
const FactoryLayout& UPDTFactoryLayoutFor(bool maker_board);

// The loader update's rules on plain inputs, for tools that judge a package
// without the appliance at hand.

// GRUB versions that keep the version rule from firing: no valid new version
// exceeds the first, and no old version is below the second.
constexpr int FACTORY_GRUB_VERSION_NEVER = 9999;
constexpr int FACTORY_GRUB_VERSION_NONE = -1;
// The GRUB version in a "GRUB_VERSION" value, or `when_invalid` when it is
// not a version from 1 to 99.
int UPDTFactoryGrubVersion(const char* value, int when_invalid);
// Whether the model named by the first line of the hardware version file
// (revision "-j..." and newline included) keeps its factory partition as it is.
bool UPDTFactoryModelExempt(const char* hw_version_line);
// Whether the loader is replaced: the installed build is below the layout's
// threshold, or the package's GRUB version is newer than the partition's.
bool UPDTFactoryLoaderWanted(const FactoryLayout& layout, int build_number, int old_version, int new_version);

// Replaces the loader, its checksum list and "GRUB_VER" on the factory
// partition when the installed build is older than the layout's threshold or
// the package's GRUB version is newer than the partition's.
// 0: nothing was done; 1: the loader and its list were replaced and must be
// verified; -1: failure. Nothing is left mounted on return.
int UPDTFactoryGrubUpdate();

// With the group update option and the package's marker: copies "rd.gz",
// "zImage" and the loader configuration onto the factory partition, in up
// to five attempts. 0 on success (or when there is nothing to do), -1 when
// every attempt failed. Nothing is left mounted on return.
int UPDTFactorySpecialUpdate();

// The factory partition opened (locked and mounted on "/tmp/bootmnt") for
// the lifetime of this object. A failed open holds nothing and is never
// closed: the close unmounts whatever sits on the mount point, and after a
// failed open that may be another program's mount.
class FactoryPartitionMount {
public:
    FactoryPartitionMount();
    ~FactoryPartitionMount();
    FactoryPartitionMount(const FactoryPartitionMount&) = delete;
    FactoryPartitionMount& operator=(const FactoryPartitionMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    bool mounted_;
};
