// The record layout of the recording disk's write log, shared by the disk
// that writes it and the simulator that reads it back. The log is a plain
// sequence of records in the order the disk received them; a write record is
// followed by its data. Native byte order: the log never leaves the machine
// that made it.
#pragma once
#include <cstdint>

namespace applsim {

enum class DiskRecordKind : uint32_t {
    Write = 1,  // `length` bytes at `offset` follow the head
    Flush = 2,  // the backing file was synced: everything before it is on the disk
};

struct DiskRecordHead {
    uint32_t kind;
    uint32_t length;
    uint64_t offset;
    uint64_t time_ns;  // CLOCK_MONOTONIC when the disk received it
};
static_assert(sizeof(DiskRecordHead) == 24);

}  // namespace applsim
