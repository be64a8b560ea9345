// Which part of a disk's pending writes a power cut can leave on it. The
// pending writes are those the disk was given since its last flush that
// orders: with a volatile write cache it may have written any of them, in
// any order, when the power went. A few writes: every subset of them. Many:
// the disk writes a file-system block's latest content, so the writes are
// cut into per-block pieces and a block's pieces come and go together; every
// subset of the blocks while they are few, beyond that a fixed sample (each
// block alone missing or alone present, the blocks in order and in reverse
// cut at each point, and seeded random subsets), counted against the 2^n
// there are.
#pragma once
#include "sim/measure/write_log.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace applsim {

struct CutLimits {
    // Up to this many pending writes: every subset of them (2^n states, so
    // keep it well below 64).
    size_t every_subset_writes = 12;
    size_t every_subset_units = 12;   // up to this many blocks: every subset of the blocks
    uint64_t block_size = 4096;       // the file system's block: a multiple of 512
    size_t random_subsets = 256;      // beyond: this many random subsets besides the fixed sample
    uint64_t seed = 1;
    // Beyond every subset, the fixed sample's kinds (one block alone missing
    // or alone present, the blocks in order or in reverse cut at a point,
    // one write alone missing, the last writes only) are taken at most at
    // this many evenly spaced places each: images of MiB are thousands of
    // blocks, and one state per block would be more than can be judged.
    size_t sampled_places = SIZE_MAX;
    // A long write is torn at most at this many of its block boundaries,
    // evenly spaced (besides after its first sector).
    size_t tear_places = SIZE_MAX;
};

// One disk's writes pending at a cut instant, in the order they arrived.
struct PendingWrites {
    std::vector<size_t> events;   // indices into the disk's events
    std::vector<size_t> numbers;  // their write numbers (1-based, across the disks)
};

struct PendingSubset {
    std::vector<WritePiece> pieces;  // in the order they arrived
    // What reached the disk, to follow the interval's name: " without 41, 43",
    // ", only 44-45", ", all", ", none", " by block without blocks 12-14",
    // " by block, first 5 of 70 blocks".
    std::string text;
};

struct SubsetCounts {
    size_t writes = 0;
    size_t units = 0;        // what the subsets are taken of: the writes, or their blocks
    bool by_block = false;
    size_t tried = 0;        // distinct subsets of the units listed
    size_t skipped = 0;      // 2^units - tried; SIZE_MAX when that does not fit
    // Listed besides, over many writes: each write alone missing, and the
    // last writes only (the disk writing them in reverse, cut at each point).
    size_t write_samples = 0;
};

std::vector<PendingSubset> pending_subsets(const std::vector<DiskEvent>& events, const PendingWrites& pending,
                                           const CutLimits& limits, SubsetCounts* counts);

// `n` places 0..n-1, or `most` of them evenly spaced, the first and the
// last among them.
std::vector<size_t> spaced_places(size_t n, size_t most);

// 2^units as text: "4096", "2^70".
std::string subset_total_text(size_t units);

// "3", "3-5", "3-5, 9": numbers in ascending order, runs joined.
std::string number_list(const std::vector<uint64_t>& numbers);

}  // namespace applsim
