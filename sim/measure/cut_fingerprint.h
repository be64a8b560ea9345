// Cut states compared by the bytes they leave, without rebuilding an image.
// A disk's content is the image before the recording with some pieces of
// writes on top; the fingerprint is a sum over the disk's granules (a size
// that divides every write's place and length, 512 bytes on a loop device)
// of a hash of where the granule is and what it holds in the end. A piece
// overwritten by a later one, or a write that puts back the bytes an earlier
// write left, gives the sum of a state without it. The bytes the image held
// before are not known here, so a write that puts them back still counts as
// a change: such a state is listed, never wrongly dropped.
#pragma once
#include "sim/measure/write_log.h"

#include <cstdint>
#include <vector>

namespace applsim {

// The largest granule the pieces of a cut state can be cut at: it divides
// the writes' places and lengths, a sector, and `block_size`.
uint64_t common_granule(const std::vector<DiskEvent>& events, uint64_t block_size);

// The terms are held in arrays over the disk's granules up to the end of
// its last write: the recorded disks are the appliance's small boot
// partitions, and a state's fingerprint then costs one step per granule of
// its own pieces, which is what tens of thousands of states can afford.
class DiskFingerprint {
public:
    // `events` must outlive this; `granule` divides every piece given to of().
    DiskFingerprint(const std::vector<DiskEvent>& events, uint64_t granule);

    // Keeps the writes among the first `whole_events` events applied, so
    // that states sharing them cost only their own pieces. Going back starts
    // over: settle in the order of the log.
    void settle(size_t whole_events);
    uint64_t of(const DiskPieces& applied);

private:
    // Calls `put(granule, term)` for each granule of the piece.
    template <typename Put>
    void each_granule(const WritePiece& piece, Put put) const;
    void start_over();

    const std::vector<DiskEvent>* events_;
    uint64_t granule_;
    std::vector<std::vector<uint64_t>> content_;  // per event: a hash per granule of the write
    std::vector<uint64_t> settled_;               // per granule: its term, 0 where nothing was written
    uint64_t settled_sum_ = 0;
    size_t settled_events_ = 0;
    // of()'s scratch: the terms on top and which granules hold one.
    std::vector<uint64_t> on_top_;
    std::vector<bool> on_top_set_;
    std::vector<uint64_t> touched_;
};

}  // namespace applsim
