// Which system the boot partition's images belong to: the system that
// boots from the disk. A backup of the boot partition is only worth keeping
// across runs while that system is the same; once the system staged by an
// update has booted, a copy of the images from before it belongs to a
// system that is gone.
#pragma once
#include <cstddef>

#include "updater/version.h"

enum : int { UPDT_SYSTEM_NAME_MAX = 191 };  // characters, without the NUL

// In the installation environment the running root is that environment,
// not the installed system: the analysis hands over the record it read of
// the system on the disk.
void UPDTInstalledSystemRemember(const UPDT_SYSTEM_VERSION& disk_system);

// "<unique> <major>.<minor>.<phase>.<build>" of the installed system: on a
// running system the running root's record, in the installation environment
// the disk's record the analysis read. Empty when it is not known (the
// record cannot be read, a fresh disk, or no analysis ran there).
void UPDTInstalledSystemName(char (&name)[UPDT_SYSTEM_NAME_MAX + 1]);

// The installed system's record, chosen as for its name; false when it is
// not known.
bool UPDTInstalledSystemGet(UPDT_SYSTEM_VERSION* system);
