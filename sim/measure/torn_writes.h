// Where a write can be torn. A disk that loses power in the middle of a
// write keeps its first sectors (512 bytes each) and not the rest. A short
// write is torn after each of its sectors; a long one where the tear matters
// to the file system: after its first sector, and at each file-system block
// boundary inside it (the blocks before are new, those after old), or at
// `most_boundaries` of those, evenly spaced.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace applsim {

constexpr uint64_t kSectorSize = 512;
constexpr uint64_t kEverySectorUpTo = 8;  // sectors: up to this long a write is torn after each

// The numbers of sectors that may have reached the disk (each at least 1
// and fewer than the write's) for a write of `length` bytes at `offset`.
std::vector<uint64_t> tear_points(uint64_t offset, uint64_t length, uint64_t block_size,
                                  size_t most_boundaries = SIZE_MAX);

}  // namespace applsim
