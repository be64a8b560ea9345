#include "sim/measure/torn_writes.h"

namespace applsim {

std::vector<uint64_t> tear_points(uint64_t offset, uint64_t length, uint64_t block_size)
{
    uint64_t sectors = (length + kSectorSize - 1) / kSectorSize;
    std::vector<uint64_t> points;
    for (uint64_t k = 1; k < sectors; ++k) {
        bool at_block = (offset + k * kSectorSize) % block_size == 0;
        if (sectors <= kEverySectorUpTo || k == 1 || at_block) {
            points.push_back(k);
        }
    }
    return points;
}

}  // namespace applsim
