// The states a power cut can leave on the recorded disks. Between two
// flushes a disk may write what it was given in any order, so besides every
// prefix of the writes in their order of arrival (the first N writes, for
// every N), each interval between flushes gives states where only part of it
// reached the disk: each of its writes alone missing, and its writes in
// reverse order of arrival cut at each point. Writes are numbered 1.. across
// all disks in the order they arrived; a flush orders only its own disk.
#pragma once
#include "sim/measure/write_log.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace applsim {

enum class CutKind {
    Prefix,        // the first `writes` writes reached the disks
    WriteMissing,  // an interval's writes all but one
    ReverseCut,    // an interval's last writes only, as when they arrived in reverse
};

struct CutState {
    CutKind kind = CutKind::Prefix;
    // Per disk: indices into its events, in the order they reach the disk.
    std::vector<std::vector<size_t>> applied;
    size_t writes = 0;       // Prefix: how many writes reached the disks
    int64_t time_ns = 0;     // the arrival of the last write the state is cut after; 0 before any
    size_t last_write = 0;   // its number (1-based), 0 before any
    std::string label;       // "writes 1-37", "writes 38-45 of boot without 41", ...
};

struct RecordedDiskLog {
    std::string name;  // "boot", "factory"
    std::vector<DiskEvent> events;
};

// Every distinct state, prefixes first in order, then each interval's
// reordered states; a set of writes already listed is not listed again.
std::vector<CutState> cut_states(const std::vector<RecordedDiskLog>& disks);

}  // namespace applsim
