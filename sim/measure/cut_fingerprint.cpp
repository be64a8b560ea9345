#include "sim/measure/cut_fingerprint.h"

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
    for (size_t i = 0; i < events.size(); ++i) {
        const std::string& data = events[i].data;
        for (size_t at = 0; at < data.size(); at += granule_) {
            content_[i].push_back(hash_bytes(data.data() + at, std::min<size_t>(granule_, data.size() - at)));
        }
    }
}

void DiskFingerprint::apply(const WritePiece& piece, std::unordered_map<uint64_t, uint64_t>* terms) const
{
    uint64_t first = (*events_)[piece.event].offset / granule_ + piece.offset / granule_;
    for (uint64_t g = 0; g * granule_ < piece.length; ++g) {
        (*terms)[first + g] = term(first + g, content_[piece.event][piece.offset / granule_ + g]);
    }
}

void DiskFingerprint::start_over()
{
    settled_.clear();
    settled_sum_ = 0;
    settled_events_ = 0;
}

void DiskFingerprint::settle(size_t whole_events)
{
    if (whole_events < settled_events_) {
        start_over();
    }
    for (; settled_events_ < whole_events; ++settled_events_) {
        if ((*events_)[settled_events_].kind != DiskRecordKind::Write) {
            continue;
        }
        std::unordered_map<uint64_t, uint64_t> terms;
        apply(whole_write(*events_, settled_events_), &terms);
        for (const auto& [granule, value] : terms) {
            uint64_t& held = settled_[granule];
            settled_sum_ += value - held;
            held = value;
        }
    }
}

uint64_t DiskFingerprint::of(const DiskPieces& applied)
{
    if (applied.whole_events < settled_events_) {
        settle(applied.whole_events);
    }
    std::unordered_map<uint64_t, uint64_t> on_top;
    for (size_t i = settled_events_; i < applied.whole_events; ++i) {
        if ((*events_)[i].kind == DiskRecordKind::Write) {
            apply(whole_write(*events_, i), &on_top);
        }
    }
    for (const WritePiece& piece : applied.pieces) {
        apply(piece, &on_top);
    }
    uint64_t sum = settled_sum_;
    for (const auto& [granule, value] : on_top) {
        auto held = settled_.find(granule);
        sum += value - (held == settled_.end() ? 0 : held->second);
    }
    return sum;
}

}  // namespace applsim
