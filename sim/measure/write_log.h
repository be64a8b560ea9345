// The recording disk's log read back, and a disk image rebuilt from the image
// before the recording plus a chosen set of its writes.
#pragma once
#include "sim/measure/recording_disk/write_log_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace applsim {

// What sent a flush to a recorded disk. This machine's kernel flushes at
// every ext2 fsync, `sync` and unmount; the appliances' kernels only at an
// fsync of the block device node itself (from 2.6.33; the 2.6.32 series at
// none), so the models tell the flushes apart by the call that caused them.
enum class FlushCause {
    Other,        // sync, an unmount, the kernel's write-back, a journal's commit
    FileFsync,    // the updater's fsync of anything else: a file or directory, another disk's node
    DeviceFsync,  // the updater's fsync of the disk's own device node
};
const char* flush_cause_text(FlushCause cause);  // "flush", "flush (file fsync)", "flush (device fsync)"

struct DiskEvent {
    DiskRecordKind kind = DiskRecordKind::Write;
    uint64_t offset = 0;
    std::string data;  // a write's bytes; empty for a flush
    int64_t time_ns = 0;  // CLOCK_MONOTONIC, the clock of the stand-ins' call times
    // Set by the recorder from the updater's fsync calls, their times and
    // their targets (mark_flush_causes); Other in a bare log.
    FlushCause cause = FlushCause::Other;
};

// One of the updater's fsync (or fdatasync) calls as the run's supervisor
// made it: when it began and ended, and the path its descriptor was open on
// inside the appliance ("/tmp/bootmnt/rd.gz", "/dev/vexaboot2").
struct FsyncCall {
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    std::string target;
};
// The calls from the supervisor's notes ("<rule>\t<start> <end> <fsync|
// fdatasync> <path>"); a note of another form is skipped.
std::vector<FsyncCall> fsync_calls(const std::vector<std::string>& notes);
// Sets the cause of each flush of one disk's log whose device node inside
// the appliance is `device_node`: a flush that arrived while one of `calls`
// ran was sent for it, for an fsync of that node a DeviceFsync, for any
// other target a FileFsync. Time alone cannot tell the two apart: the
// updater fsyncs the node right after the files, and this machine flushes
// for both.
void mark_flush_causes(const std::vector<FsyncCall>& calls, const std::string& device_node,
                       std::vector<DiskEvent>* events);

// Part of one recorded write: `length` bytes from `offset` within its data.
// A whole write is one piece; a torn write or a write split at file-system
// blocks is several.
struct WritePiece {
    size_t event = 0;  // index into the disk's events
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const WritePiece&) const = default;
};

// What reached one disk: every write among its first `whole_events` events,
// whole and in their order, then `pieces` in theirs. Most of a cut state is
// the log as it arrived up to some point; holding that part as a count keeps
// tens of thousands of states over a log of thousands of writes small.
struct DiskPieces {
    size_t whole_events = 0;
    std::vector<WritePiece> pieces;
    bool operator==(const DiskPieces&) const = default;
};

WritePiece whole_write(const std::vector<DiskEvent>& events, size_t index);

// Every record of the log in order; nullopt (and `error`) when it cannot be
// read or ends inside a record.
std::optional<std::vector<DiskEvent>> read_write_log(const std::string& path, std::string* error);

// Writes `image` as `before` with `applied` on top (flushes change nothing).
// A piece that is not part of a write fails the rebuild.
bool rebuild_image(const std::string& before, const std::vector<DiskEvent>& events, const DiskPieces& applied,
                   const std::string& image, std::string* error);

}  // namespace applsim
