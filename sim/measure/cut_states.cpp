#include "sim/measure/cut_states.h"

#include "sim/measure/cut_fingerprint.h"
#include "sim/measure/torn_writes.h"

#include <algorithm>
#include <cstdint>
#include <set>

namespace applsim {

namespace {

struct Arrival {
    size_t disk;
    size_t index;  // into that disk's events
    int64_t time_ns;
};

// The disks' events merged in the order they arrived. Each disk's own
// events keep their order whatever their times say; two disks in the same
// nanosecond keep the disks' order.
struct Timeline {
    std::vector<Arrival> events;
    std::vector<Arrival> writes;                 // write n is writes[n - 1]
    std::vector<std::vector<size_t>> number;     // per disk, per event: its write number, 0 for a flush
    std::vector<std::vector<size_t>> writes_of;  // per disk: its writes' event indices, in order
};

Timeline arrival_order(const std::vector<RecordedDiskLog>& disks)
{
    Timeline t;
    t.number.resize(disks.size());
    t.writes_of.resize(disks.size());
    std::vector<size_t> next(disks.size(), 0);
    for (;;) {
        size_t pick = disks.size();
        for (size_t d = 0; d < disks.size(); ++d) {
            if (next[d] < disks[d].events.size() &&
                (pick == disks.size() || disks[d].events[next[d]].time_ns < disks[pick].events[next[pick]].time_ns)) {
                pick = d;
            }
        }
        if (pick == disks.size()) {
            return t;
        }
        Arrival a{pick, next[pick], disks[pick].events[next[pick]].time_ns};
        ++next[pick];
        t.events.push_back(a);
        t.number[pick].push_back(0);
        if (disks[pick].events[a.index].kind == DiskRecordKind::Write) {
            t.writes.push_back(a);
            t.number[pick].back() = t.writes.size();
            t.writes_of[pick].push_back(a.index);
        }
    }
}

size_t whole_events(const Timeline& t, size_t disk, size_t writes)
{
    return writes == 0 ? 0 : t.writes_of[disk][writes - 1] + 1;
}

// Each disk with its first `writes[d]` writes whole.
std::vector<DiskPieces> first_writes(const Timeline& t, const std::vector<size_t>& writes)
{
    std::vector<DiskPieces> applied(writes.size());
    for (size_t d = 0; d < writes.size(); ++d) {
        applied[d].whole_events = whole_events(t, d, writes[d]);
    }
    return applied;
}

std::string range_text(size_t first, size_t last)
{
    return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// The states in the order they are made, each new content once.
class StateList {
public:
    StateList(const std::vector<RecordedDiskLog>& disks, const Timeline& timeline, uint64_t block_size,
              CutStateSet* out)
        : timeline_(timeline), out_(out)
    {
        for (const RecordedDiskLog& disk : disks) {
            fingerprints_.emplace_back(disk.events, common_granule(disk.events, block_size));
        }
    }

    // What the next states share: each disk's first `writes` writes.
    void settle(const std::vector<size_t>& writes)
    {
        for (size_t d = 0; d < fingerprints_.size(); ++d) {
            fingerprints_[d].settle(whole_events(timeline_, d, writes[d]));
        }
    }

    void add(CutState state)
    {
        ++out_->made;
        std::vector<uint64_t> content;
        for (size_t d = 0; d < fingerprints_.size(); ++d) {
            content.push_back(fingerprints_[d].of(state.applied[d]));
        }
        if (!seen_.insert(content).second) {
            ++out_->duplicates;
            return;
        }
        state.content = std::move(content);
        date(&state);
        out_->states.push_back(std::move(state));
    }

private:
    // The latest write any piece of the state comes from.
    void date(CutState* state) const
    {
        size_t last = 0;
        for (size_t d = 0; d < state->applied.size(); ++d) {
            const std::vector<size_t>& number = timeline_.number[d];
            for (size_t i = state->applied[d].whole_events; i > 0; --i) {
                if (number[i - 1] != 0) {
                    last = std::max(last, number[i - 1]);
                    break;
                }
            }
            for (const WritePiece& piece : state->applied[d].pieces) {
                last = std::max(last, number[piece.event]);
            }
        }
        state->last_write = last;
        state->time_ns = last == 0 ? 0 : timeline_.writes[last - 1].time_ns;
    }

    const Timeline& timeline_;
    CutStateSet* out_;
    std::vector<DiskFingerprint> fingerprints_;
    std::set<std::vector<uint64_t>> seen_;
};

void add_prefixes(const Timeline& t, size_t disks, StateList* list)
{
    std::vector<size_t> arrived(disks, 0);
    for (size_t n = 0; n <= t.writes.size(); ++n) {
        if (n > 0) {
            ++arrived[t.writes[n - 1].disk];
        }
        list->settle(arrived);
        CutState state;
        state.applied = first_writes(t, arrived);
        state.writes = n;
        state.label = n == 0 ? "no write" : "writes " + range_text(1, n);
        list->add(std::move(state));
    }
}

// The write in flight torn, on top of the writes that arrived before it. A
// disk with a cache may tear any write it holds; the one in flight in the
// order of arrival is the tear every model shares.
void add_torn(const Timeline& t, const std::vector<RecordedDiskLog>& disks, const CutLimits& limits,
              StateList* list)
{
    std::vector<size_t> arrived(disks.size(), 0);
    for (size_t n = 0; n < t.writes.size(); ++n) {
        const Arrival& next = t.writes[n];
        const DiskEvent& write = disks[next.disk].events[next.index];
        list->settle(arrived);
        uint64_t sectors = (write.data.size() + kSectorSize - 1) / kSectorSize;
        std::string before = n == 0 ? "" : "writes " + range_text(1, n) + ", ";
        std::string torn = "write " + std::to_string(n + 1) + " torn";
        for (uint64_t k : tear_points(write.offset, write.data.size(), limits.block_size, limits.tear_places)) {
            CutState state;
            state.kind = CutKind::Torn;
            state.applied = first_writes(t, arrived);
            state.applied[next.disk].pieces.push_back({next.index, 0, k * kSectorSize});
            state.writes = n;
            state.interval = torn;
            state.label = before + torn + " after " + std::to_string(k) + " of " + std::to_string(sectors) + " sectors";
            list->add(std::move(state));
        }
        ++arrived[next.disk];
    }
}

// Per disk and event: true for the disk's last write before a flush that
// orders (or before the end of its log), where its pending writes are the
// most they will be before the flush empties its cache.
std::vector<std::vector<bool>> interval_ends(const std::vector<RecordedDiskLog>& disks, DiskModel model)
{
    std::vector<std::vector<bool>> ends(disks.size());
    for (size_t d = 0; d < disks.size(); ++d) {
        const std::vector<DiskEvent>& events = disks[d].events;
        ends[d].assign(events.size(), false);
        bool next_orders = true;  // the end of the log
        for (size_t i = events.size(); i-- > 0;) {
            if (events[i].kind == DiskRecordKind::Write) {
                ends[d][i] = next_orders;
                next_orders = false;
            } else if (flush_orders(disks[d], events[i], model)) {
                next_orders = true;
            }
        }
    }
    return ends;
}

// One disk at a cut instant, as counts of its writes: those before its last
// flush that orders are on the disk, those since are pending.
struct DiskAt {
    size_t durable = 0;
    size_t arrived = 0;
};

struct Instant {
    std::vector<DiskAt> at;
    size_t arrived = 0;  // writes arrived on all disks
};

PendingWrites pending_of(const Timeline& t, size_t disk, const DiskAt& at)
{
    PendingWrites pending;
    for (size_t w = at.durable; w < at.arrived; ++w) {
        size_t index = t.writes_of[disk][w];
        pending.events.push_back(index);
        pending.numbers.push_back(t.number[disk][index]);
    }
    return pending;
}

std::string interval_name(const PendingWrites& pending, const std::string& disk)
{
    size_t first = pending.numbers.front();
    size_t last = pending.numbers.back();
    return (first == last ? "write " : "writes ") + range_text(first, last) + " of " + disk;
}

// Whose pending writes a state without the other disks' loses.
std::string others_lost(const std::vector<RecordedDiskLog>& disks, const Instant& instant, size_t disk)
{
    std::vector<size_t> others;
    for (size_t e = 0; e < disks.size(); ++e) {
        if (e != disk && instant.at[e].arrived > instant.at[e].durable) {
            others.push_back(e);
        }
    }
    if (others.empty()) {
        return "";
    }
    return "; " + (others.size() == 1 ? disks[others[0]].name + "'s" : std::string("the other disks'")) +
           " pending writes lost";
}

size_t saturating_add(size_t a, size_t b)
{
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// One disk's subsets at an instant. Each is put with the other disks'
// pending writes all there and all lost, not with every subset of theirs:
// the cross product of the disks' subsets would square the count, and the
// other disks' own subsets are listed at this instant with this disk's all
// there and all lost.
void add_disk_subsets(const Timeline& t, const std::vector<RecordedDiskLog>& disks, const Instant& instant,
                      size_t disk, const CutLimits& limits, StateList* list, CutStateSet* out)
{
    PendingWrites pending = pending_of(t, disk, instant.at[disk]);
    PendingCounts counts{interval_name(pending, disks[disk].name), instant.arrived, {}};
    std::vector<PendingSubset> subsets = pending_subsets(disks[disk].events, pending, limits, &counts.subsets);
    out->skipped = saturating_add(out->skipped, counts.subsets.skipped);
    std::string lost = others_lost(disks, instant, disk);
    std::string when = pending.numbers.back() == instant.arrived ? "" : ", cut after write " + std::to_string(instant.arrived);
    for (const PendingSubset& subset : subsets) {
        for (bool others_there : {true, false}) {
            if (!others_there && lost.empty()) {
                continue;
            }
            CutState state;
            state.kind = CutKind::Subset;
            for (size_t e = 0; e < disks.size(); ++e) {
                const DiskAt& at = instant.at[e];
                state.applied.push_back({whole_events(t, e, e == disk || !others_there ? at.durable : at.arrived), {}});
            }
            state.applied[disk].pieces = subset.pieces;
            state.interval = counts.interval;
            state.label = counts.interval + subset.text + when + (others_there ? "" : lost);
            list->add(std::move(state));
        }
    }
    out->pending.push_back(std::move(counts));
}

// The subsets of `disk`, whose pending writes are the most they get at this
// instant. Only its own: another disk's pending writes are taken at its own
// instants, not again at every instant of this one (a partition's last
// writes, which no later flush orders, would otherwise be listed anew with
// each batch of the volume's, for states that differ from each other only
// where the volume's own instants already vary).
void add_instant(const Timeline& t, const std::vector<RecordedDiskLog>& disks, const Instant& instant, size_t disk,
                 const CutLimits& limits, StateList* list, CutStateSet* out)
{
    std::vector<size_t> durable;
    for (const DiskAt& at : instant.at) {
        durable.push_back(at.durable);
    }
    list->settle(durable);
    if (instant.at[disk].arrived > instant.at[disk].durable) {
        add_disk_subsets(t, disks, instant, disk, limits, list, out);
    }
}

// The cut instants: right after a disk's last write before a flush that
// orders. A cut anywhere between two instants finds every disk with the
// writes before its last such flush as at the next instant and part of what
// is pending there, so the next instant's subsets stand for it (for the
// other disks, with their pending writes all there or all lost).
void add_subsets(const Timeline& t, const std::vector<RecordedDiskLog>& disks, DiskModel model,
                 const CutLimits& limits, StateList* list, CutStateSet* out)
{
    std::vector<std::vector<bool>> ends = interval_ends(disks, model);
    Instant instant{std::vector<DiskAt>(disks.size()), 0};
    for (const Arrival& a : t.events) {
        DiskAt& at = instant.at[a.disk];
        const DiskEvent& event = disks[a.disk].events[a.index];
        if (event.kind != DiskRecordKind::Write) {
            at.durable = flush_orders(disks[a.disk], event, model) ? at.arrived : at.durable;
            continue;
        }
        ++at.arrived;
        ++instant.arrived;
        if (ends[a.disk][a.index]) {
            add_instant(t, disks, instant, a.disk, limits, list, out);
        }
    }
}

}  // namespace

const char* disk_model_name(DiskModel model)
{
    switch (model) {
    case DiskModel::Ordered:
        return "ordered";
    case DiskModel::VolatileCache:
        return "volatile-cache";
    case DiskModel::NoFlush:
        return "no-flush";
    case DiskModel::ThisMachine:
        return "this-machine";
    }
    return "?";
}

const char* disk_model_text(DiskModel model)
{
    switch (model) {
    case DiskModel::Ordered:
        return "ordered disk";
    case DiskModel::VolatileCache:
        return "volatile cache, device flushes (2.6.33 to 3.10)";
    case DiskModel::NoFlush:
        return "volatile cache, no flush (2.6.32)";
    case DiskModel::ThisMachine:
        return "volatile cache, every flush (this machine)";
    }
    return "?";
}

bool flush_orders(const RecordedDiskLog& disk, const DiskEvent& flush, DiskModel model)
{
    if (flush.kind != DiskRecordKind::Flush) {
        return false;
    }
    switch (model) {
    case DiskModel::Ordered:
        return false;  // nothing to order: every write is on the disk as it arrives
    case DiskModel::VolatileCache:
        return disk.every_flush_orders || flush.cause == FlushCause::DeviceFsync;
    case DiskModel::NoFlush:
        return disk.every_flush_orders;
    case DiskModel::ThisMachine:
        return true;
    }
    return false;
}

CutStateSet cut_states(const std::vector<RecordedDiskLog>& disks, DiskModel model, const CutLimits& limits)
{
    CutStateSet set;
    Timeline t = arrival_order(disks);
    StateList list(disks, t, limits.block_size, &set);
    add_prefixes(t, disks.size(), &list);
    add_torn(t, disks, limits, &list);
    if (model != DiskModel::Ordered) {
        add_subsets(t, disks, model, limits, &list, &set);
    }
    return set;
}

std::string skipped_subsets_text(size_t skipped)
{
    return skipped == SIZE_MAX ? std::string("more than can be counted") : std::to_string(skipped);
}

}  // namespace applsim
