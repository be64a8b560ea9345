// The states a power cut can leave on the recorded disks, under a model of
// what the disk does with the writes it is given. Writes are numbered 1..
// across all disks in the order they arrived.
//
// - Ordered: the disk writes in the order of arrival, no cache. A cut
//   leaves the first N writes on the disks, for every N, and the write in
//   flight may be torn (torn_writes.h).
// - VolatileCache: the appliances' ext2 on kernels 2.6.33 to 3.10 on a disk
//   with a volatile write cache. Only a flush sent for the updater's fsync
//   of the partition's device node empties the cache (a file's or
//   directory's fsync, `sync` and an unmount send none there); a disk may
//   have written any subset of what it was given since (cut_subsets.h),
//   each disk its own cache.
// - NoFlush: the 2.6.32 series, where no fsync sends a flush at all (the
//   device node's only writes out): nothing the updater does empties the
//   boot device's cache, and a cut leaves any subset of everything it wrote.
// - ThisMachine: the same, but every flush of the log empties the cache: the
//   kernel of the machine that records sends one at each fsync, sync and
//   unmount.
//
// In every model the volume's journal orders with each of its flushes
// (RecordedDiskLog::every_flush_orders).
//
// Every model lists the first N writes, for every N, then each write torn
// on top of the writes before it; the cache models then the subsets at each
// cut instant. A state that leaves the same bytes on every disk as a state
// listed before is left out.
#pragma once
#include "sim/measure/cut_subsets.h"
#include "sim/measure/write_log.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace applsim {


enum class CutKind {
    Prefix,  // the first `writes` writes reached the disks
    Torn,    // the first `writes` writes, and the next one torn
    Subset,  // part of one disk's pending writes at a cut instant
};

struct CutState {
    CutKind kind = CutKind::Prefix;
    std::vector<DiskPieces> applied;  // per disk, what reached it
    size_t writes = 0;      // Prefix, Torn: how many writes reached the disks whole
    // The latest write any piece of the state comes from: its arrival and
    // its number (0 and 0 when no write reached a disk). Cuts of several
    // recordings of the same update can be set side by side by these and
    // the label.
    int64_t time_ns = 0;
    size_t last_write = 0;
    // What the state takes part of: "writes 38-45 of boot" (a subset),
    // "write 37 torn"; empty for a prefix.
    std::string interval;
    // What it leaves on each disk, as a fingerprint of the bytes: states of
    // any model of the same recording with the same fingerprints leave the
    // same bytes, and are judged once.
    std::vector<uint64_t> content;
    // "writes 1-37", "writes 1-36, write 37 torn after 3 of 8 sectors",
    // "writes 38-45 of boot without 41", "... by block, random 7: 31 of 70
    // blocks; factory's pending writes lost".
    std::string label;
};

struct RecordedDiskLog {
    std::string name;  // "boot", "factory", "volume"
    std::vector<DiskEvent> events;
    // A journaled file system whose commits send a cache flush: with a
    // volatile cache each of its flushes orders, not only an fsync's.
    bool every_flush_orders = false;
};

enum class DiskModel { Ordered, VolatileCache, NoFlush, ThisMachine };
// Every model, in the order the document sets them out.
inline constexpr DiskModel kDiskModels[] = {DiskModel::Ordered, DiskModel::VolatileCache, DiskModel::NoFlush,
                                            DiskModel::ThisMachine};
// The model's name on the command line (--model): "ordered",
// "volatile-cache", "no-flush", "this-machine".
const char* disk_model_name(DiskModel model);
// Its title in the document: "ordered disk", "volatile cache, device
// flushes (2.6.33 to 3.10)", "volatile cache, no flush (2.6.32)", "volatile
// cache, every flush (this machine)".
const char* disk_model_text(DiskModel model);
// Whether a flush of `disk` empties its cache under `model`.
bool flush_orders(const RecordedDiskLog& disk, const DiskEvent& flush, DiskModel model);

// One disk's pending writes at one cut instant, and how many of their
// subsets were tried.
struct PendingCounts {
    std::string interval;  // "writes 38-45 of boot"
    size_t cut_after = 0;  // the number of the last write arrived at the instant
    SubsetCounts subsets;
};

struct CutStateSet {
    std::vector<CutState> states;
    std::vector<PendingCounts> pending;  // each disk with pending writes at each cut instant
    size_t made = 0;        // states made, the duplicates among them
    size_t duplicates = 0;  // left out: the same bytes as a state listed before
    size_t skipped = 0;     // subsets never tried, over every interval; SIZE_MAX when beyond
};

// CutStateSet::skipped as text: the number, or "more than can be counted".
std::string skipped_subsets_text(size_t skipped);

CutStateSet cut_states(const std::vector<RecordedDiskLog>& disks, DiskModel model, const CutLimits& limits = {});

}  // namespace applsim
