// Putting files on the disk in an order that survives a power cut. The
// appliances' boot partitions (ext2 on kernels 2.6.32 to 3.10) have no
// journal, and there fsync of a file or a directory writes it to the disk
// and waits, but asks the disk for no cache flush; `sync` or an unmount do
// not either. Where one write must reach the disk before another, the first
// file and the directory that names it are fsync'd (written), then the
// block device node that holds the file system (flushed: disk_cache_flush).
//
// Each function takes that node as `device`: the partition's node where the
// file system's fsync sends no flush of its own, or null where it does (the
// data volume's journal flushes at each commit) or where no order is asked
// for. A function that makes several steps durable flushes after each.
#pragma once
#include <cstddef>
#include <string>

// fsync of whatever `path` names (a file or a directory), opened read-only
// without following a link at the name, then the cache flush of `device`
// (when not null). 0, or -1 with errno set.
int durable_sync_path(const char* path, const char* device);

// Everything written to the file system that holds `path` (a file or a
// directory) on its disk: the kernel writes it all out (syncfs; the whole
// sync on kernels before 2.6.39, which lack it) and waits, `path` is
// fsync'd, then `device` is flushed (when not null), which the write-out
// alone does not ask for on the appliances' ext2. 0, or -1 with errno set.
int durable_sync_file_system(const char* path, const char* device);

// The files `names` (`count` of them) of `directory`, then `directory`
// itself, which names them, each fsync'd, and `device` flushed once after
// the last: what must be on the disk before anything may call those files
// complete. 0, or -1 with errno set and `failed` (when not null) holding
// the path that could not be made durable.
int durable_sync_entries(const char* directory, const char* const* names, size_t count, const char* device,
                         std::string* failed);

// fsync of the directory that holds `path`, so that a creation, rename or
// removal of that name is on the disk, then the cache flush of `device`.
// 0, or -1 with errno set.
int durable_sync_parent(const char* path, const char* device);

// Replaces the file at `path` whole with `size` bytes of `data` (mode 0644):
// written to "<path>.new", named and made durable, renamed over `path`, and
// the directory made durable (each step flushed through `device` before the
// next), so that a cut leaves the old file or the new
// one, never a part. The replaced file keeps a second name "<path>.old"
// until it is emptied, so no cut leaves content that no directory names
// (which the start-up check gives up on). 0 once the new file is in place
// on the disk (a "<path>.old" that cannot be removed stays for the next
// replacement or durable_file_tidy to remove), or -1 with errno set (the
// temporary name removed).
int durable_file_replace(const char* path, const char* data, size_t size, const char* device);

// The same with the whole content of the file `source`, which stays as it
// is.
int durable_file_copy(const char* source, const char* path, const char* device);

// Removes what a replacement of `path` that a cut stopped left beside it
// ("<path>.new", "<path>.old"), each emptied before its name goes, so that
// no later cut leaves their content without a name. 0 when neither is
// there any more, or -1 with errno set.
int durable_file_tidy(const char* path, const char* device);
