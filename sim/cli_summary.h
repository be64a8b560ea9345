// What appliance-sim prints about a run: the live progress bar while it runs
// and the summary when it has ended.
#pragma once
#include "sim/appliance.h"
#include "sim/progress_watch.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace applsim {

// Draws the progress as the user interface would show it: one bar redrawn in
// place on a terminal, one line per record otherwise.
class ProgressBar {
public:
    explicit ProgressBar(FILE* out);
    void update(const ProgressWatch& watch);
    void finish();

private:
    FILE* out_;
    bool tty_;
    bool drawn_ = false;
    int percent_ = 0;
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
// message, syslog, what changed on the boot and factory partitions.
void print_summary(FILE* out, const Appliance& appliance, const RunResult& result,
                   const std::vector<ProgressRecord>& stages, const RunSnapshot& before);

// The records the companion saw (its "<stage>:<number>" lines).
std::vector<ProgressRecord> parse_stage_lines(const std::string& text);

}  // namespace applsim
