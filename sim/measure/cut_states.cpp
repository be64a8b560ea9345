#include "sim/measure/cut_states.h"

#include <algorithm>
#include <set>

namespace applsim {

namespace {

struct Numbered {
    size_t disk;
    size_t index;  // into that disk's events
    int64_t time_ns;
};

// Every write of every disk in the order of arrival; ties (two disks in the
// same nanosecond) keep the disks' order.
std::vector<Numbered> writes_in_order(const std::vector<RecordedDiskLog>& disks)
{
    std::vector<Numbered> writes;
    for (size_t d = 0; d < disks.size(); ++d) {
        for (size_t i = 0; i < disks[d].events.size(); ++i) {
            if (disks[d].events[i].kind == DiskRecordKind::Write) {
                writes.push_back({d, i, disks[d].events[i].time_ns});
            }
        }
    }
    std::stable_sort(writes.begin(), writes.end(),
                     [](const Numbered& a, const Numbered& b) { return a.time_ns < b.time_ns; });
    return writes;
}

// Every disk holding the first `count` writes.
std::vector<std::vector<size_t>> first_writes(const std::vector<Numbered>& writes, size_t count, size_t disks)
{
    std::vector<std::vector<size_t>> applied(disks);
    for (size_t n = 0; n < count; ++n) {
        applied[writes[n].disk].push_back(writes[n].index);
    }
    return applied;
}

// One disk's runs of writes between its flushes, as positions (0-based)
// into the numbered writes.
std::vector<std::vector<size_t>> flush_intervals(const std::vector<RecordedDiskLog>& disks,
                                                 const std::vector<Numbered>& writes, size_t disk)
{
    std::vector<size_t> position_of(disks[disk].events.size(), 0);
    for (size_t n = 0; n < writes.size(); ++n) {
        if (writes[n].disk == disk) {
            position_of[writes[n].index] = n;
        }
    }
    std::vector<std::vector<size_t>> intervals(1);
    for (size_t i = 0; i < disks[disk].events.size(); ++i) {
        if (disks[disk].events[i].kind == DiskRecordKind::Flush) {
            intervals.emplace_back();
        } else {
            intervals.back().push_back(position_of[i]);
        }
    }
    std::erase_if(intervals, [](const std::vector<size_t>& run) { return run.size() < 2; });
    return intervals;
}

std::string range_text(size_t first, size_t last)
{
    return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

class StateList {
public:
    explicit StateList(std::vector<CutState>* out) : out_(out) {}
    // Two orders of the same writes differ only where writes overlap, which
    // writes between two flushes hardly do: a set of writes is listed once.
    void add(CutState state)
    {
        std::vector<std::vector<size_t>> key = state.applied;
        for (std::vector<size_t>& disk : key) {
            std::sort(disk.begin(), disk.end());
        }
        if (seen_.insert(std::move(key)).second) {
            out_->push_back(std::move(state));
        }
    }

private:
    std::vector<CutState>* out_;
    std::set<std::vector<std::vector<size_t>>> seen_;
};

// The states of one interval: the other disks as they were when its last
// write arrived, this disk with everything before the interval and part of it.
void add_reordered(const std::vector<RecordedDiskLog>& disks, const std::vector<Numbered>& writes, size_t disk,
                   const std::vector<size_t>& interval, StateList* list)
{
    size_t first = interval.front();
    size_t last = interval.back();
    std::string of = "writes " + range_text(first + 1, last + 1) + " of " + disks[disk].name;
    auto base = [&] {
        CutState state;
        state.applied = first_writes(writes, last + 1, disks.size());
        std::vector<size_t>& mine = state.applied[disk];
        std::erase_if(mine, [&](size_t index) {
            return std::any_of(interval.begin(), interval.end(), [&](size_t n) { return writes[n].index == index; });
        });
        state.time_ns = writes[last].time_ns;
        state.last_write = last + 1;
        return state;
    };
    for (size_t missing : interval) {
        CutState state = base();
        state.kind = CutKind::WriteMissing;
        for (size_t n : interval) {
            if (n != missing) {
                state.applied[disk].push_back(writes[n].index);
            }
        }
        state.label = of + " without " + std::to_string(missing + 1);
        list->add(std::move(state));
    }
    // Arriving in reverse, the cut leaves the interval's last `count` writes.
    for (size_t count = 1; count < interval.size(); ++count) {
        CutState state = base();
        state.kind = CutKind::ReverseCut;
        for (size_t k = 0; k < count; ++k) {
            state.applied[disk].push_back(writes[interval[interval.size() - 1 - k]].index);
        }
        state.label = of + " in reverse, only " +
                      range_text(interval[interval.size() - count] + 1, last + 1);
        list->add(std::move(state));
    }
}

}  // namespace

std::vector<CutState> cut_states(const std::vector<RecordedDiskLog>& disks)
{
    std::vector<Numbered> writes = writes_in_order(disks);
    std::vector<CutState> states;
    StateList list(&states);
    for (size_t count = 0; count <= writes.size(); ++count) {
        CutState state;
        state.applied = first_writes(writes, count, disks.size());
        state.writes = count;
        state.time_ns = count == 0 ? 0 : writes[count - 1].time_ns;
        state.last_write = count;
        state.label = count == 0 ? "no write" : "writes " + range_text(1, count);
        list.add(std::move(state));
    }
    for (size_t d = 0; d < disks.size(); ++d) {
        for (const std::vector<size_t>& interval : flush_intervals(disks, writes, d)) {
            add_reordered(disks, writes, d, interval, &list);
        }
    }
    return states;
}

}  // namespace applsim
