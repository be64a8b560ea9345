// Asking a disk to write its volatile cache to the medium. A file system's
// fsync on the appliances' kernels (ext2 on 2.6.32 to 3.10) writes the file
// to the disk and waits, but sends the disk no cache flush: what it wrote may
// still sit in the disk's cache, in any order, when the power fails. What
// sends one is fsync of the block device node (from 2.6.33). The 2.6.32
// series' device fsync only writes out; there the flush is sent as a SCSI
// SYNCHRONIZE CACHE command through SG_IO, which libata turns into the ATA
// FLUSH CACHE (EXT) of the appliances' SATA disks.
//
//   fsync(file); fsync(directory); disk_cache_flush("/dev/vexaboot2");
#pragma once
#include <scsi/sg.h>

// fsync of the block device node `device`, and on a kernel whose device
// fsync sends no cache flush, SYNCHRONIZE CACHE through SG_IO as well. A
// device that takes no SCSI command (a loop, virtio or MMC device of those
// kernels) or answers that it has no such command has nothing more a
// program could send: that is no failure. 0, or -1 with errno set (EIO when
// the disk failed the command).
int disk_cache_flush(const char* device);

// Whether fsync of a block device node sends the disk a cache flush on the
// kernel of this release (uname's: "2.6.32-5-amd64"): from 2.6.33 on. A
// release that cannot be read counts as one that does not, so the SCSI
// command is sent too, which costs a second flush at most.
bool kernel_device_fsync_flushes(const char* release);

// SYNCHRONIZE CACHE(10) for the whole device: from block 0, 0 blocks (all),
// without IMMED, so the command completes once the cache is on the medium.
void synchronize_cache_command(unsigned char (&cdb)[10]);

enum class ScsiFlushOutcome {
    Flushed,
    NotSent,  // the device takes no such command: nothing to flush through it
    Failed,
};
// What an SG_IO call of the command came to: the ioctl's result and errno,
// and the answer it filled in (read only when the ioctl returned 0).
ScsiFlushOutcome scsi_flush_outcome(int ioctl_result, int ioctl_errno, const sg_io_hdr_t& answer);
