// The first screen of docs/power-cuts.md: a figure of each disk model's cut
// states set along the update's writes, coloured by what becomes of them,
// and a summary of a few lines. The figure is SVG written here by hand: a
// few rectangles and lines need no plotting library, and the file it makes
// is read by any browser and by the code host's page of the document.
//
//   FigureAxis axis = figure_axis(recording);
//   std::string svg = power_cut_figure("Power cuts ...", axis, {figure_band(model, states, outcomes), ...});
#pragma once
#include "sim/measure/power_cuts.h"

#include <string>
#include <utility>
#include <vector>

namespace applsim {

// What becomes of a cut state, from best to worst.
enum class StateFate {
    Boots,              // it boots as the cut left it, and the second run completes the update
    SecondRunRepairs,   // it does not boot; the start-up check and the second run complete the update
    GivesUpRepaired,    // e2fsck -p gives up on it; the second run completes the update all the same
    NotRepaired,        // the second run does not leave a complete update with clean file systems
    Error,              // it could not be judged
};
inline constexpr StateFate kStateFates[] = {StateFate::Boots, StateFate::SecondRunRepairs, StateFate::GivesUpRepaired,
                                            StateFate::NotRepaired, StateFate::Error};
StateFate state_fate(const CutOutcome& outcome);
// The legend's words: "boots", "second run repairs", ...
const char* state_fate_text(StateFate fate);

// The horizontal axis: the update's writes across the disks in the order
// they arrived (write n at place n; place 0: no write), which disk each went
// to, and where each command's writes begin.
struct FigureAxis {
    size_t writes = 0;
    std::vector<std::string> disk_names;
    std::vector<size_t> disk_of_write;  // write n's disk at [n - 1]
    // The first write that arrived at or after each command began, and the
    // command's number; commands without a write of their own are left out.
    std::vector<std::pair<size_t, int>> commands;
};
FigureAxis figure_axis(const PowerCutRecording& recording);

// One model's band: each judged state at its latest write, with its fate.
struct FigureBand {
    std::string title;
    std::vector<std::pair<size_t, StateFate>> states;
};
FigureBand figure_band(const std::string& title, const std::vector<CutState>& states,
                       const std::vector<CutOutcome>& outcomes);

// The whole figure: per band, over each write a bar of its states whose
// height grows with the logarithm of their count, split by fate (the worst
// at the bottom, every fate that occurs at least two pixels high), each
// part titled with its write, count and fate; below, the disk of each write
// and the command numbers; a legend.
std::string power_cut_figure(const std::string& title, const FigureAxis& axis, const std::vector<FigureBand>& bands);

}  // namespace applsim
