// The boot device partitions are ext2 without a journal: a power cut while
// one is mounted leaves it marked as not cleanly unmounted, often with
// damage (an image's blocks half written, an inode without a name). The
// start-up check of the installation environment may have repaired it, or
// not run, or given up and asked for a person that nobody is. An update
// that writes such a partition builds on the damage: the backup copies what
// the damaged file system gives, the install writes new blocks beside blocks
// it lists twice. So the boot library's open checks a partition left so,
// under the lock and before it mounts it.
#pragma once

#define BOOT_FSCK_PATH "/sbin/e2fsck"

// When the superblock of `device` says it was not unmounted cleanly or has
// errors: "e2fsck -p" (the start-up check's own repair), and where that
// gives up, "e2fsck -fy" (every question answered yes: nobody is there to
// answer them, and a file system left as it is fails the update on its
// damage). Each is logged with its exit code. `device` must not be mounted.
// An appliance without e2fsck goes on unchecked, and the log says so.
void partition_repair_if_needed(const char* device);
