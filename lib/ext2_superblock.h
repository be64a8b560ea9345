// What an ext2 file system's superblock says of how it was left: unmounted
// cleanly, or not (still mounted, or the power failed while it was), or
// with errors the kernel found in it. Read from the block device node,
// before anything mounts it.
#pragma once
#include <cstddef>

enum class Ext2State {
    Clean,       // unmounted cleanly, no errors recorded
    NotClean,    // not unmounted cleanly
    Errors,      // the kernel recorded errors in it
    NotExt2,     // no ext2 superblock there (another file system, or none)
    Unreadable,  // the device cannot be read
};

// The state in the 1024 bytes of a superblock (read from byte 1024 of the
// device): s_magic 0xEF53 at byte 56, s_state at byte 58 (bit 0 valid,
// i.e. cleanly unmounted; bit 1 errors). Errors win over not clean.
Ext2State ext2_superblock_state(const unsigned char* superblock, size_t size);

// The same, read from `device`.
Ext2State ext2_device_state(const char* device);
