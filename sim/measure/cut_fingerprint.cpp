/*
 * Computes a 64-bit fingerprint of the disk that a recorded sequence of writes leaves after a
 * given prefix of events plus some partial write pieces, so that equal content gives equal
 * fingerprints. The disk is cut into granules. Each written granule adds a term that hashes its
 * index with its content, and the fingerprint is the wrapping sum of the terms, so overwriting one
 * granule swaps a single term. settle caches the terms of a prefix of whole events, and of layers
 * later events and pieces over that cache and undoes the layer before it returns. The events
 * vector is held by pointer and must outlive the object.
 */
#include "sim/measure/cut_fingerprint.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace applsim {

namespace {

uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

uint64_t hash_bytes(const char* data, size_t length)
{
    uint64_t h = mix(length);
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        memcpy(&word, data + at, 8);
        h = mix(h ^ word);
    }
    uint64_t tail = 0;
    memcpy(&tail, data + at, length - at);
    return mix(h ^ tail);
}

// Where and what: equal only for the same bytes at the same place.
uint64_t term(uint64_t granule, uint64_t content)
{
    return mix(content ^ mix(granule ^ 0x5851F42D4C957F2DULL));
}

}  // namespace

uint64_t common_granule(const std::vector<DiskEvent>& events, uint64_t block_size)
{
    // The largest size that divides 512, the block size and every write's offset and length, so
    // each write covers whole granules: with a block size of 4096, a 1536-byte write at 1024 gives
    // 512.
    uint64_t granule = std::gcd(uint64_t{512}, block_size);
    for (const DiskEvent& event : events) {
        if (event.kind == DiskRecordKind::Write) {
            granule = std::gcd(granule, std::gcd(event.offset, static_cast<uint64_t>(event.data.size())));
        }
    }
    return granule;
}

DiskFingerprint::DiskFingerprint(const std::vector<DiskEvent>& events, uint64_t granule)
    : events_(&events), granule_(granule), content_(events.size())
{
    uint64_t end = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const std::string& data = events[i].data;
        for (size_t at = 0; at < data.size(); at += granule_) {
            content_[i].push_back(hash_bytes(data.data() + at, std::min<size_t>(granule_, data.size() - at)));
        }
        // The number of granules up to the highest byte written, rounded up: offset 1000, 30 bytes
        // and granule 8 give 129.
        end = std::max(end, (events[i].offset + data.size() + granule_ - 1) / granule_);
    }
    settled_.assign(end, 0);
    on_top_.assign(end, 0);
    on_top_set_.assign(end, false);
}

template <typename Put>
void DiskFingerprint::each_granule(const WritePiece& piece, Put put) const
{
    uint64_t first = (*events_)[piece.event].offset / granule_ + piece.offset / granule_;
    const uint64_t* content = content_[piece.event].data() + piece.offset / granule_;
    for (uint64_t g = 0; g * granule_ < piece.length; ++g) {
        put(first + g, term(first + g, content[g]));
    }
}

void DiskFingerprint::start_over()
{
    std::fill(settled_.begin(), settled_.end(), 0);
    settled_sum_ = 0;
    settled_events_ = 0;
}

void DiskFingerprint::settle(size_t whole_events)
{
    // Going back to fewer events rebuilds the cache from an empty disk.
    if (whole_events < settled_events_) {
        start_over();
    }
    for (; settled_events_ < whole_events; ++settled_events_) {
        if ((*events_)[settled_events_].kind == DiskRecordKind::Write) {
            each_granule(whole_write(*events_, settled_events_), [&](uint64_t granule, uint64_t value) {
                settled_sum_ += value - settled_[granule];
                settled_[granule] = value;
            });
        }
    }
}

uint64_t DiskFingerprint::of(const DiskPieces& applied)
{
    if (applied.whole_events < settled_events_) {
        settle(applied.whole_events);
    }
    auto put = [&](uint64_t granule, uint64_t value) {
        if (!on_top_set_[granule]) {
            on_top_set_[granule] = true;
            touched_.push_back(granule);
        }
        on_top_[granule] = value;
    };
    for (size_t i = settled_events_; i < applied.whole_events; ++i) {
        if ((*events_)[i].kind == DiskRecordKind::Write) {
            each_granule(whole_write(*events_, i), put);
        }
    }
    for (const WritePiece& piece : applied.pieces) {
        each_granule(piece, put);
    }
    // Unwritten granules contribute 0, and settled_ itself is never changed here, so the same
    // input gives the same sum on every call.
    uint64_t sum = settled_sum_;
    for (uint64_t granule : touched_) {
        sum += on_top_[granule] - settled_[granule];
        on_top_set_[granule] = false;
    }
    touched_.clear();
    return sum;
}

}  // namespace applsim
