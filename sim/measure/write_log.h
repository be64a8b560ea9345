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
    // A flush that arrived while the updater's own fsync ran (the recorder
    // tells them apart): the only flushes the appliances' ext2 sends.
    bool from_fsync = false;
};

// Every record of the log in order; nullopt (and `error`) when it cannot be
// read or ends inside a record.
std::optional<std::vector<DiskEvent>> read_write_log(const std::string& path, std::string* error);

// Writes `image` as `before` with the writes of `events` whose indices are
// listed applied in the given order (flushes change nothing).
bool rebuild_image(const std::string& before, const std::vector<DiskEvent>& events,
                   const std::vector<size_t>& applied, const std::string& image, std::string* error);

}  // namespace applsim
