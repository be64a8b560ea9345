/*
 * Turns the recorded power-cut results into an SVG figure. figure_axis numbers every write across
 * the disks by arrival and marks the place where each command's writes begin. figure_band pairs
 * each cut state's latest write with the fate state_fate gives its outcome. power_cut_figure
 * counts the states per band, place and fate, then draws stacked bars of logarithmic height, a
 * strip of each write's disk, command labels and a legend. The bands' places index the axis's
 * writes, so both should come from the same recording.
 */
#include "sim/measure/power_cut_figure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace applsim {

// The checks run in order and the first match wins. An error beats everything, and a failed second
// run counts as NotRepaired even if the cut state booted. A repair that gave up but was followed
// by a good run is GivesUpRepaired, whatever booting would have shown.
StateFate state_fate(const CutOutcome& o)
{
    if (!o.error.empty()) {
        return StateFate::Error;
    }
    if (!o.rerun_good) {
        return StateFate::NotRepaired;
    }
    if (o.repair == RepairResult::NotRepaired) {
        return StateFate::GivesUpRepaired;
    }
    return o.boots ? StateFate::Boots : StateFate::SecondRunRepairs;
}

const char* state_fate_text(StateFate fate)
{
    switch (fate) {
    case StateFate::Boots:
        return "boots as cut; second run completes";
    case StateFate::SecondRunRepairs:
        return "does not boot; second run completes";
    case StateFate::GivesUpRepaired:
        return "e2fsck -p gives up; second run completes";
    case StateFate::NotRepaired:
        return "not repaired by the second run";
    case StateFate::Error:
        break;
    }
    // Error, and any value outside the enum, reaches this text.
    return "not judged (error)";
}

FigureAxis figure_axis(const PowerCutRecording& recording)
{
    FigureAxis axis;
    // Each write event's arrival time paired with its disk index, gathered disk by disk so that
    // stable_sort keeps the disks' order on equal times.
    std::vector<std::pair<int64_t, size_t>> writes;  // arrival, disk
    for (size_t d = 0; d < recording.disks.size(); ++d) {
        axis.disk_names.push_back(recording.disks[d].name);
        for (const DiskEvent& e : recording.disks[d].events) {
            if (e.kind == DiskRecordKind::Write) {
                writes.push_back({e.time_ns, d});
            }
        }
    }
    // The cut states number the writes so: by arrival, a tie in the disks' order.
    std::stable_sort(writes.begin(), writes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    axis.writes = writes.size();
    for (const auto& w : writes) {
        axis.disk_of_write.push_back(w.second);
    }
    for (const TimedCommand& command : recording.commands) {
        // The writes are sorted by time, so this binary search finds the first write arriving at
        // or after the command began. With writes at 10, 20 and 30 ns and a command starting at 15
        // ns, it finds index 1.
        auto first = std::lower_bound(writes.begin(), writes.end(), command.start_ns,
                                      [](const auto& w, int64_t t) { return w.first < t; });
        // A command starting after the last write gets no place. Every command listed after it is
        // left off too.
        if (first == writes.end()) {
            break;
        }
        // Places count from 1, because place 0 means no write. Index 1 in the example above gives
        // place 2.
        const size_t place = static_cast<size_t>(first - writes.begin()) + 1;
        if (!axis.commands.empty() && axis.commands.back().first == place) {
            // The earlier command wrote nothing: the writes there are the later one's.
            axis.commands.back().second = command.boundary.number;
        } else {
            axis.commands.push_back({place, command.boundary.number});
        }
    }
    return axis;
}

FigureBand figure_band(const std::string& title, const std::vector<CutState>& states,
                       const std::vector<CutOutcome>& outcomes)
{
    FigureBand band{title, {}};
    // States and outcomes are matched by index. Entries past the shorter list are dropped.
    for (size_t i = 0; i < states.size() && i < outcomes.size(); ++i) {
        band.states.push_back({states[i].last_write, state_fate(outcomes[i])});
    }
    return band;
}

namespace {

// Escapes the characters that matter in element text and in the double-quoted attribute values
// this file writes.
std::string xml_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string number(double value)
{
    char text[32];
    // Coordinates keep one decimal place; for example, 900 / 7 prints as "128.6".
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

const char* fate_colour(StateFate fate)
{
    switch (fate) {
    case StateFate::Boots:
        return "#4caf50";
    case StateFate::SecondRunRepairs:
        return "#8ecae6";
    case StateFate::GivesUpRepaired:
        return "#f4a261";
    case StateFate::NotRepaired:
        return "#d62828";
    case StateFate::Error:
        break;
    }
    return "#9e9e9e";
}

const char* fate_class(StateFate fate)
{
    switch (fate) {
    case StateFate::Boots:
        return "boots";
    case StateFate::SecondRunRepairs:
        return "repaired";
    case StateFate::GivesUpRepaired:
        return "gives-up-repaired";
    case StateFate::NotRepaired:
        return "not-repaired";
    case StateFate::Error:
        break;
    }
    return "error";
}

// Disk colours are picked by disk index modulo the four entries, so a fifth disk reuses the first
// colour.
const char* const kDiskColours[] = {"#264653", "#2a9d8f", "#b0b0b0", "#6d597a"};

std::string rect(double x, double y, double w, double h, const std::string& fill, const std::string& attributes = "",
                 const std::string& title = "")
{
    std::string out = "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(w) + "\" height=\"" +
                      number(h) + "\" fill=\"" + fill + "\"" + attributes;
    // With a title the rect gets a child title element, which browsers show when the pointer
    // hovers over it.
    return title.empty() ? out + "/>\n" : out + "><title>" + xml_escape(title) + "</title></rect>\n";
}

std::string text_at(double x, double y, const std::string& text, const std::string& attributes = "")
{
    return "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\"" + attributes + ">" + xml_escape(text) +
           "</text>\n";
}

}  // namespace

std::string power_cut_figure(const std::string& title, const FigureAxis& axis, const std::vector<FigureBand>& bands)
{
    constexpr double kLeft = 40;
    constexpr double kBarHeight = 70;  // the tallest bar
    constexpr double kBandHeight = kBarHeight + 30;
    constexpr double kMinPart = 2;
    // One column per write, plus place 0.
    const size_t places = axis.writes + 1;  // place 0: no write reached a disk
    // Fits about 900 px of columns, each 3 to 16 px wide. For example, 100 writes give 101 places
    // at 8.9 px each, 30 writes give 16 px, and 500 writes give 3 px, so wide updates overflow 900
    // px.
    const double column = std::clamp(900.0 / static_cast<double>(places), 3.0, 16.0);
    const double width = kLeft + column * static_cast<double>(places) + 20;
    const double top = 40;
    const double axis_y = top + kBandHeight * static_cast<double>(bands.size());
    const double legend_y = axis_y + 50;
    // One 20 px legend row per fate. The disk entries share these rows in a second column.
    const double height = legend_y + 20 * static_cast<double>(std::size(kStateFates)) + 10;

    // Per band, per place, per fate: how many states.
    std::vector<std::map<size_t, std::map<StateFate, size_t>>> counts(bands.size());
    // Starting at 1 keeps log2(1 + most) at least 1, so the scale stays finite when no band has
    // states.
    size_t most = 1;
    for (size_t b = 0; b < bands.size(); ++b) {
        for (const auto& [place, fate] : bands[b].states) {
            // A state whose place lies past the axis's last write is drawn on the last column.
            ++counts[b][std::min(place, axis.writes)][fate];
        }
        for (const auto& [place, fates] : counts[b]) {
            size_t all = 0;
            for (const auto& entry : fates) {
                all += entry.second;
            }
            most = std::max(most, all);
        }
    }
    // Makes the fullest place exactly kBarHeight tall. For example, if most = 255, log2 256 = 8
    // and the scale is 8.75, so a place with 3 states gets 8.75 × log2 4 = 17.5 px.
    const double scale = kBarHeight / std::log2(1.0 + static_cast<double>(most));

    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
                      number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    svg += rect(0, 0, width, height, "#ffffff");
    svg += text_at(kLeft, 20, title, " font-size=\"14\" font-weight=\"bold\"");
    // Where each command's writes begin, across every band.
    for (const auto& [place, command] : axis.commands) {
        const double x = kLeft + column * static_cast<double>(place);
        svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(top) + "\" x2=\"" + number(x) + "\" y2=\"" +
               number(axis_y + 12) + "\" stroke=\"#dddddd\"/>\n";
        svg += text_at(x + 1, axis_y + 36, std::to_string(command), " font-size=\"9\" fill=\"#555555\"");
    }
    for (size_t b = 0; b < bands.size(); ++b) {
        // The baseline of band b's bars, 6 px above the band's lower edge. Bars grow upward from
        // it.
        const double base = top + kBandHeight * static_cast<double>(b + 1) - 6;
        size_t total = bands[b].states.size();
        svg += "<g class=\"band\">\n";
        svg += text_at(kLeft, base - kBarHeight - 10,
                       bands[b].title + " (" + std::to_string(total) + " states)", " font-weight=\"bold\"");
        svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(base) + "\" x2=\"" +
               number(kLeft + column * static_cast<double>(places)) + "\" y2=\"" + number(base) +
               "\" stroke=\"#444444\"/>\n";
        for (const auto& [place, fates] : counts[b]) {
            size_t all = 0;
            for (const auto& entry : fates) {
                all += entry.second;
            }
            // Even a single state gives a bar at least kMinPart high.
            const double bar = std::max(kMinPart, scale * std::log2(1.0 + static_cast<double>(all)));
            double y = base;
            // The worst at the bottom, where the eye starts.
            for (auto fate = std::rbegin(kStateFates); fate != std::rend(kStateFates); ++fate) {
                auto found = fates.find(*fate);
                if (found == fates.end()) {
                    continue;
                }
                // Each fate's share of the bar is proportional to its count but never below
                // kMinPart. Rare fates can therefore make the stack slightly taller than bar.
                const double part =
                    std::max(kMinPart, bar * static_cast<double>(found->second) / static_cast<double>(all));
                y -= part;
                // The tooltip names place 0 "no write", and any other place by its write number.
                const std::string where = place == 0 ? "no write" : "write " + std::to_string(place);
                svg += rect(kLeft + column * static_cast<double>(place), y, std::max(1.0, column - 1), part,
                            fate_colour(*fate), std::string(" class=\"") + fate_class(*fate) + "\"",
                            bands[b].title + ", " + where + ": " + std::to_string(found->second) + " of " +
                                std::to_string(all) + " states " + state_fate_text(*fate));
            }
        }
        svg += "</g>\n";
    }
    // The disk each write went to, and the write numbers.
    svg += "<g class=\"axis\">\n";
    // Stops at the shorter of writes and disk_of_write, so a mismatched axis is never indexed past
    // its end.
    for (size_t n = 1; n <= axis.writes && n <= axis.disk_of_write.size(); ++n) {
        const size_t disk = axis.disk_of_write[n - 1];
        // Write n's disk colour sits in an 8 px strip just below the bands, under column n.
        svg += rect(kLeft + column * static_cast<double>(n), axis_y + 2, std::max(1.0, column - 1), 8,
                    kDiskColours[disk % std::size(kDiskColours)]);
    }
    // Write numbers are labelled every ten places, starting at place 0.
    for (size_t n = 0; n <= axis.writes; n += 10) {
        svg += text_at(kLeft + column * static_cast<double>(n), axis_y + 22, std::to_string(n),
                       " font-size=\"9\"");
    }
    svg += text_at(4, axis_y + 22, "write", " font-size=\"9\"");
    svg += text_at(4, axis_y + 36, "command", " font-size=\"9\"");
    svg += "</g>\n<g class=\"legend\">\n";
    double y = legend_y;
    for (StateFate fate : kStateFates) {
        svg += rect(kLeft, y - 9, 10, 10, fate_colour(fate));
        svg += text_at(kLeft + 16, y, state_fate_text(fate));
        y += 20;
    }
    // The disk legend takes a second column 320 px to the right of the fate legend.
    double x = kLeft + 320;
    y = legend_y;
    for (size_t d = 0; d < axis.disk_names.size(); ++d) {
        svg += rect(x, y - 9, 10, 10, kDiskColours[d % std::size(kDiskColours)]);
        svg += text_at(x + 16, y, "write to " + axis.disk_names[d]);
        y += 20;
    }
    // This note goes under the last disk entry.
    svg += text_at(x, y, "bar height: log of the states at a write");
    svg += "</g>\n</svg>\n";
    return svg;
}

}  // namespace applsim
