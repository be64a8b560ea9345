// The boot device protocol every writer of the boot media follows: take the
// boot device semaphore (shared with the appliance's other programs), raise
// the kernel's install count, mount the partition on "/tmp/bootmnt".
// Closing is the reverse: unmount, lower the count, give the semaphore back.
//
//   if (VEXABootPartitionMount() == 0) {
//       ... work in /tmp/bootmnt ...
//       VEXABootPartitionUmount();
//   }
//
// A failed open has already given back what it took and is not closed.
#pragma once

#define BOOT_SEMAPHORE_KEY 0x09335808
#define BOOT_MOUNT_POINT "/tmp/bootmnt"
#define BOOT_PARTITION_DEVICE "/dev/vexaboot2"
#define FACTORY_PARTITION_DEVICE "/dev/vexaboot1"
#define BOOT_INSTALL_FLAG_PATH "/proc/sys/kernel/vexa_install_flag"

// The semaphore set's id: created free (value 1) by the first process that
// needs it, opened by every later one. False when no id can be had.
bool VEXABootSemGet(int* semid);
// Gives the semaphore back (with SEM_UNDO, like every operation on it).
bool VEXABootSemSignal();
// Gives back exactly what this process holds: lowers the install count when
// it raised it, signals the semaphore when it took it. False only when the
// install count could not be lowered.
bool VEXABootLockRelease();

// `mount_flag` 1 opens `device` (null: the boot partition) for update: 0 on
// success, -1 on failure. Any other flag closes whatever is open: always 0.
int VEXABootMount(const char* device, int mount_flag);

// The boot device partition mounted on "/tmp/bootmnt" (BOOT_PARTITION_DEVICE
// or FACTORY_PARTITION_DEVICE, told by device number), or null when neither
// is. Its writers name it as the device whose cache a durable step flushes
// (lib/durable_file.h): on the appliances' ext2 no fsync of a file does.
const char* VEXABootMountedDevice();

int VEXABootPartitionMount();
int VEXABootPartitionUmount();
int VEXAFactoryPartitionMount();
int VEXAFactoryPartitionUmount();
