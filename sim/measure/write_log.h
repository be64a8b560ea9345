// The recording disk's log read back, and a disk image rebuilt from the image
// before the recording plus a chosen set of its writes.
#pragma once
#include "sim/measure/recording_disk/write_log_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace applsim {

struct DiskEvent {
    DiskRecordKind kind = DiskRecordKind::Write;
    uint64_t offset = 0;
    std::string data;  // a write's bytes; empty for a flush
    int64_t time_ns = 0;  // CLOCK_MONOTONIC, the clock of the stand-ins' call times
    // A flush the updater's own fsync caused. On the appliances' ext2 only
    // these reach a disk as a cache flush; `sync` and an unmount write out
    // without one. Set by the recorder from the times of the updater's
    // fsync calls; false in a bare log.
    bool from_fsync = false;
};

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
