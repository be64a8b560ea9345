/*
 * Chooses how many leading sectors of a write can survive a power cut. A write of eight sectors or
 * fewer can be torn after any sector; a longer write is torn after its first sector and at the
 * block boundaries inside it.
 */
#include "sim/measure/torn_writes.h"

#include "sim/measure/cut_subsets.h"

namespace applsim {

std::vector<uint64_t> tear_points(uint64_t offset, uint64_t length, uint64_t block_size, size_t most_boundaries)
{
    // Rounded up: 1000 bytes is 2 sectors and gives the single point 1.
    uint64_t sectors = (length + kSectorSize - 1) / kSectorSize;
    std::vector<uint64_t> points;
    if (sectors <= kEverySectorUpTo) {
        for (uint64_t k = 1; k < sectors; ++k) {
            points.push_back(k);
        }
        return points;
    }
    std::vector<uint64_t> boundaries;
    // Starting at 2 keeps sector 1, which is always added below, from appearing twice. With offset
    // 0, a 4096-byte block and 16384 bytes, there are 32 sectors and the points are 1, 8, 16 and
    // 24.
    for (uint64_t k = 2; k < sectors; ++k) {
        if ((offset + k * kSectorSize) % block_size == 0) {
            boundaries.push_back(k);
        }
    }
    points.push_back(1);
    for (size_t place : spaced_places(boundaries.size(), most_boundaries)) {
        points.push_back(boundaries[place]);
    }
    return points;
}

}  // namespace applsim
