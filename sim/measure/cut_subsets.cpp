#include "sim/measure/cut_subsets.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <map>
#include <random>
#include <set>

namespace applsim {

namespace {

// What comes and goes as one: a whole write, or every piece of the pending
// writes that falls in one file-system block, in the order they arrived.
struct Unit {
    uint64_t name = 0;  // the write's number, or the block's
    std::vector<WritePiece> pieces;
};

using Mask = std::vector<bool>;  // per unit: it reached the disk

std::vector<Unit> write_units(const std::vector<DiskEvent>& events, const PendingWrites& pending)
{
    std::vector<Unit> units;
    for (size_t i = 0; i < pending.events.size(); ++i) {
        units.push_back({pending.numbers[i], {whole_write(events, pending.events[i])}});
    }
    return units;
}

// A write over several blocks becomes one piece per block; the units keep
// the order in which their blocks were first written.
std::vector<Unit> block_units(const std::vector<DiskEvent>& events, const PendingWrites& pending, uint64_t block_size)
{
    std::vector<Unit> units;
    std::map<uint64_t, size_t> unit_of_block;
    for (size_t index : pending.events) {
        const DiskEvent& write = events[index];
        uint64_t end = write.offset + write.data.size();
        for (uint64_t at = write.offset; at < end;) {
            uint64_t block = at / block_size;
            uint64_t piece_end = std::min(end, (block + 1) * block_size);
            auto [found, added] = unit_of_block.emplace(block, units.size());
            if (added) {
                units.push_back({block, {}});
            }
            units[found->second].pieces.push_back({index, at - write.offset, piece_end - at});
            at = piece_end;
        }
    }
    return units;
}

std::vector<WritePiece> pieces_of(const std::vector<Unit>& units, const Mask& mask)
{
    std::vector<WritePiece> pieces;
    for (size_t u = 0; u < units.size(); ++u) {
        if (mask[u]) {
            pieces.insert(pieces.end(), units[u].pieces.begin(), units[u].pieces.end());
        }
    }
    std::sort(pieces.begin(), pieces.end(), [](const WritePiece& a, const WritePiece& b) {
        return a.event != b.event ? a.event < b.event : a.offset < b.offset;
    });
    // A write's neighbouring blocks that both reached the disk are one piece
    // again: most subsets hold most blocks, and a state is kept in memory
    // with all its pieces.
    std::vector<WritePiece> joined;
    for (const WritePiece& piece : pieces) {
        if (!joined.empty() && joined.back().event == piece.event &&
            joined.back().offset + joined.back().length == piece.offset) {
            joined.back().length += piece.length;
        } else {
            joined.push_back(piece);
        }
    }
    return joined;
}

// The shorter of the two lists, what is missing or what is there, put after
// the interval's name: " without 41, 43", ", only 44-45", ", all",
// " by block without blocks 12-14".
std::string mask_text(const std::vector<Unit>& units, const Mask& mask, bool by_block)
{
    std::vector<uint64_t> present;
    std::vector<uint64_t> missing;
    for (size_t u = 0; u < units.size(); ++u) {
        (mask[u] ? present : missing).push_back(units[u].name);
    }
    std::string text = by_block ? " by block" : "";
    if (missing.empty() || present.empty()) {
        text += missing.empty() ? ", all" : ", none";
        return text;
    }
    bool name_missing = missing.size() <= present.size();
    const std::vector<uint64_t>& named = name_missing ? missing : present;
    text += name_missing ? " without " : ", only ";
    if (by_block) {
        text += named.size() == 1 ? "block " : "blocks ";
    }
    text += number_list(named);
    return text;
}

// Every subset, the fullest first: all, each unit alone missing, ...
std::vector<Mask> every_mask(size_t units)
{
    std::vector<uint64_t> values(uint64_t{1} << units);
    for (uint64_t v = 0; v < values.size(); ++v) {
        values[v] = v;
    }
    std::sort(values.begin(), values.end(), [](uint64_t a, uint64_t b) {
        int pa = std::popcount(a);
        int pb = std::popcount(b);
        return pa != pb ? pa > pb : a > b;
    });
    std::vector<Mask> masks;
    for (uint64_t v : values) {
        Mask mask(units);
        for (size_t u = 0; u < units; ++u) {
            mask[u] = ((v >> u) & 1) != 0;
        }
        masks.push_back(std::move(mask));
    }
    return masks;
}

struct Sample {
    Mask mask;
    std::string text;
};

std::string of_blocks(size_t count, size_t units)
{
    return std::to_string(count) + " of " + std::to_string(units) + " blocks";
}

// Too many blocks for every subset: those a disk that writes in order, in
// reverse, or with one block lagging or leading is likeliest to leave, and
// random ones for what nobody thought of. The seed is fixed per interval so
// that a state keeps its label from one run of the table to the next.
std::vector<Sample> sampled_masks(const std::vector<Unit>& units, const CutLimits& limits, uint64_t interval_seed)
{
    size_t n = units.size();
    std::vector<Sample> samples;
    for (size_t u : spaced_places(n, limits.sampled_places)) {
        Mask mask(n, true);
        mask[u] = false;
        samples.push_back({mask, mask_text(units, mask, true)});
    }
    for (size_t u : spaced_places(n, limits.sampled_places)) {
        Mask mask(n, false);
        mask[u] = true;
        samples.push_back({mask, mask_text(units, mask, true)});
    }
    for (size_t k : spaced_places(n + 1, limits.sampled_places)) {
        Mask mask(n, false);
        std::fill(mask.begin(), mask.begin() + static_cast<ptrdiff_t>(k), true);
        samples.push_back({mask, " by block, first " + of_blocks(k, n)});
    }
    for (size_t k : spaced_places(n - 1, limits.sampled_places)) {
        Mask mask(n, false);
        std::fill(mask.end() - static_cast<ptrdiff_t>(k + 1), mask.end(), true);
        samples.push_back({mask, " by block, last " + of_blocks(k + 1, n)});
    }
    std::mt19937_64 random(limits.seed ^ (interval_seed * 0x9E3779B97F4A7C15ULL));
    for (size_t r = 1; r <= limits.random_subsets; ++r) {
        Mask mask(n);
        size_t count = 0;
        for (size_t u = 0; u < n; ++u) {
            mask[u] = (random() & 1) != 0;
            count += mask[u] ? 1 : 0;
        }
        samples.push_back({mask, " by block, random " + std::to_string(r) + ": " + of_blocks(count, n)});
    }
    return samples;
}

// What today's table listed for an interval, kept beside the blocks: each
// write alone missing, and the last writes only.
std::vector<PendingSubset> write_samples(const std::vector<Unit>& writes, const CutLimits& limits)
{
    std::vector<PendingSubset> subsets;
    size_t n = writes.size();
    for (size_t w : spaced_places(n, limits.sampled_places)) {
        Mask mask(n, true);
        mask[w] = false;
        subsets.push_back({pieces_of(writes, mask), mask_text(writes, mask, false)});
    }
    for (size_t k : spaced_places(n - 1, limits.sampled_places)) {
        Mask mask(n, false);
        std::fill(mask.end() - static_cast<ptrdiff_t>(k + 1), mask.end(), true);
        subsets.push_back({pieces_of(writes, mask), mask_text(writes, mask, false)});
    }
    return subsets;
}

size_t untried(size_t units, size_t tried)
{
    if (units >= sizeof(size_t) * CHAR_BIT) {
        return SIZE_MAX;
    }
    return (size_t{1} << units) - tried;
}

}  // namespace

std::vector<PendingSubset> pending_subsets(const std::vector<DiskEvent>& events, const PendingWrites& pending,
                                           const CutLimits& limits, SubsetCounts* counts)
{
    *counts = SubsetCounts{};
    counts->writes = pending.events.size();
    std::vector<Unit> writes = write_units(events, pending);
    counts->by_block = writes.size() > limits.every_subset_writes;
    std::vector<Unit> units = counts->by_block ? block_units(events, pending, limits.block_size) : writes;
    counts->units = units.size();
    std::vector<PendingSubset> subsets;
    if (units.size() <= limits.every_subset_units || !counts->by_block) {
        for (const Mask& mask : every_mask(units.size())) {
            subsets.push_back({pieces_of(units, mask), mask_text(units, mask, counts->by_block)});
        }
        counts->tried = subsets.size();
    } else {
        std::set<Mask> tried;
        for (Sample& sample : sampled_masks(units, limits, pending.numbers.front())) {
            if (tried.insert(sample.mask).second) {
                subsets.push_back({pieces_of(units, sample.mask), std::move(sample.text)});
            }
        }
        counts->tried = tried.size();
    }
    counts->skipped = untried(units.size(), counts->tried);
    if (counts->by_block) {
        std::vector<PendingSubset> more = write_samples(writes, limits);
        counts->write_samples = more.size();
        subsets.insert(subsets.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return subsets;
}

std::vector<size_t> spaced_places(size_t n, size_t most)
{
    std::vector<size_t> places;
    if (n <= most) {
        for (size_t i = 0; i < n; ++i) {
            places.push_back(i);
        }
    } else if (most == 1) {
        places.push_back(0);
    } else {
        for (size_t i = 0; i < most; ++i) {
            places.push_back(i * (n - 1) / (most - 1));
        }
    }
    return places;
}

std::string subset_total_text(size_t units)
{
    if (units >= 64) {
        return "2^" + std::to_string(units);
    }
    return std::to_string(uint64_t{1} << units);
}

std::string number_list(const std::vector<uint64_t>& numbers)
{
    std::string text;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) {
            ++j;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += std::to_string(numbers[i]);
        if (j > i) {
            text += '-';
            text += std::to_string(numbers[j]);
        }
        i = j + 1;
    }
    return text;
}

}  // namespace applsim
