// What appliance-sim prints about a run: the live progress bar while it runs
// and the summary when it has ended.
#pragma once
#include "sim/appliance/appliance.h"
#include "sim/appliance/progress_watch.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace applsim {

// Draws the progress as the user interface would show it: one bar redrawn in
// place on a terminal, one line per record otherwise. Each carries the time
// since the run started, so that a stage that waits (the pauses before the
// boot partition's verification) shows that it waits rather than hangs.
class ProgressBar {
public:
    explicit ProgressBar(FILE* out);
    // A new record.
    void update(const ProgressWatch& watch);
    // Called often while the run lasts: on a terminal the clock of the bar
    // moves on even while the record stays the same.
    void tick();
    void finish();

private:
    void draw();
    double seconds() const;

    FILE* out_;
    bool tty_;
    std::chrono::steady_clock::time_point start_;
    std::optional<ProgressRecord> record_;
    bool drawn_ = false;
    int percent_ = 0;
    long shown_second_ = -1;
};

// What the run's records mean, e.g. "refused: the package is for another model".
std::string outcome_text(const RunResult& result, const std::optional<ProgressRecord>& last);

// "+ /zImage (49152 bytes)", "~ /rd.gz (98304 -> 1000 bytes)", "- /vendor".
std::vector<std::string> tree_changes(const ImageTree& before, const ImageTree& after);

struct RunSnapshot {
    std::optional<ImageTree> boot;
    std::optional<ImageTree> factory;
};
RunSnapshot snapshot_partitions(const Appliance& appliance);

// The summary after a run: result, exit status, stages seen, update log,
// message, syslog, what changed on the boot and factory partitions. With
// `syslog_tail` above 0 a longer syslog shows only its last lines, and the
// whole log goes into a file of this machine that the summary names.
void print_summary(FILE* out, const Appliance& appliance, const RunResult& result,
                   const std::vector<ProgressRecord>& stages, const RunSnapshot& before, size_t syslog_tail = 0);

// The records the companion saw (its "<stage>:<number>" lines).
std::vector<ProgressRecord> parse_stage_lines(const std::string& text);

}  // namespace applsim
