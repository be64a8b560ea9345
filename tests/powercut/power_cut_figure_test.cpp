// The first screen of docs/power-cuts.md: the figure the tool writes (SVG by
// hand) and the summary beside it. A figure a browser refuses, or one that
// puts a state at the wrong write or under the wrong colour, would mislead
// the reader before the table does.
#include "sim/measure/power_cut_figure.h"

#include <gtest/gtest.h>

#include <regex>

using namespace applsim;

namespace {

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The y of the rect whose title holds `title`; -1 when there is none.
double rect_y(const std::string& svg, const std::string& title)
{
    const size_t at = svg.find("<title>" + title);
    if (at == std::string::npos) {
        return -1;
    }
    const size_t start = svg.rfind("<rect ", at);
    std::smatch m;
    const std::string element = svg.substr(start, at - start);
    return std::regex_search(element, m, std::regex(" y=\"([0-9.]+)\"")) ? std::stod(m[1]) : -1;
}

// Two bands over three writes: the first band's write 2 holds a state of
// each of three fates; a title that needs escaping.
TEST(PowerCutFigure, BandsOfStatesByWriteAndFate)
{
    FigureAxis axis;
    axis.writes = 3;
    axis.disk_names = {"boot", "factory"};
    axis.disk_of_write = {0, 1, 0};
    axis.commands = {{1, 20}, {3, 22}};
    const std::vector<FigureBand> bands = {
        {"cache <A> & co",
         {{0, StateFate::Boots},
          {2, StateFate::Boots},
          {2, StateFate::NotRepaired},
          {2, StateFate::GivesUpRepaired},
          {2, StateFate::Boots}}},
        {"ordered", {{1, StateFate::SecondRunRepairs}, {3, StateFate::Error}}},
    };
    const std::string svg = power_cut_figure("Cuts", axis, bands);

    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" ", 0), 0u) << svg.substr(0, 80);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_EQ(occurrences(svg, "<g "), occurrences(svg, "</g>"));
    EXPECT_EQ(occurrences(svg, "<text "), occurrences(svg, "</text>"));
    // Each rect closes itself or holds one title.
    const size_t rects = occurrences(svg, "<rect ");
    const std::regex closed_rect("<rect [^<>]*(/>|><title>[^<>]*</title></rect>)");
    const std::ptrdiff_t closed =
        std::distance(std::sregex_iterator(svg.begin(), svg.end(), closed_rect), std::sregex_iterator());
    EXPECT_EQ(static_cast<size_t>(closed), rects);
    // Every & is an entity: a bare one makes the file unreadable.
    EXPECT_FALSE(std::regex_search(svg, std::regex("&(?!amp;|lt;|gt;|quot;)")));
    EXPECT_NE(svg.find("cache &lt;A&gt; &amp; co (5 states)"), std::string::npos);

    EXPECT_EQ(occurrences(svg, "<g class=\"band\">"), 2u);
    // One part per write and fate, each saying how many of the write's states it holds.
    EXPECT_EQ(occurrences(svg, "class=\"boots\""), 2u);
    EXPECT_EQ(occurrences(svg, "class=\"not-repaired\""), 1u);
    EXPECT_EQ(occurrences(svg, "class=\"error\""), 1u);
    const std::string boots2 = "cache &lt;A&gt; &amp; co, write 2: 2 of 4 states boots as cut";
    const std::string broken2 = "cache &lt;A&gt; &amp; co, write 2: 1 of 4 states not repaired";
    EXPECT_NE(svg.find(boots2), std::string::npos);
    EXPECT_NE(svg.find(broken2), std::string::npos);
    EXPECT_NE(svg.find("cache &lt;A&gt; &amp; co, no write: 1 of 1 states"), std::string::npos);
    EXPECT_NE(svg.find("ordered, write 3: 1 of 1 states not judged"), std::string::npos);
    // The worst at the bottom of its bar, where the eye starts (y grows downwards).
    EXPECT_GT(rect_y(svg, broken2), rect_y(svg, boots2));
    // The axis: each write's disk, and the commands where their writes begin.
    EXPECT_NE(svg.find(">write to factory</text>"), std::string::npos);
    EXPECT_NE(svg.find(">22</text>"), std::string::npos);
}

TEST(PowerCutFigure, CommandsStandWhereTheirWritesBegin)
{
    PowerCutRecording recording;
    recording.disks = {{"boot", {}}, {"factory", {}}};
    for (int64_t t : {10, 30, 50}) {
        recording.disks[0].events.push_back({DiskRecordKind::Write, 0, "x", t});
    }
    recording.disks[1].events.push_back({DiskRecordKind::Write, 0, "y", 30});  // a tie: after boot's
    recording.disks[1].events.push_back({DiskRecordKind::Flush, 0, "", 31});
    auto command = [](int number, int64_t start) {
        TimedCommand c;
        c.boundary.number = number;
        c.start_ns = start;
        return c;
    };
    // Command 2 writes nothing before command 3 begins; command 4 nothing at all.
    recording.commands = {command(1, 5), command(2, 20), command(3, 25), command(4, 60)};
    FigureAxis axis = figure_axis(recording);
    EXPECT_EQ(axis.writes, 4u);
    EXPECT_EQ(axis.disk_of_write, (std::vector<size_t>{0, 0, 1, 0}));
    EXPECT_EQ(axis.commands, (std::vector<std::pair<size_t, int>>{{1, 1}, {2, 3}}));
}

// The summary that opens the document's part: each model's states by fate,
// at most 15 lines with the figure, and at real sizes labelled a sample.
TEST(PowerCutSummary, CountsEachModelsFatesInAFewLines)
{
    PowerCutRecording recording;
    recording.disks = {{"boot", {{DiskRecordKind::Write, 0, "x", 1}}}, {"factory", {}}};
    CutOutcome boots;
    boots.boots = true;
    boots.rerun_good = true;
    CutOutcome repaired = boots;
    repaired.boots = false;
    CutOutcome gave_up = repaired;
    gave_up.repair = RepairResult::NotRepaired;
    CutOutcome broken = gave_up;
    broken.rerun_good = false;
    const std::vector<CutOutcome> outcomes = {boots, repaired, repaired, gave_up, broken};
    const std::vector<CutState> states(outcomes.size());
    CutStateSet made;
    std::vector<JudgedModel> models;
    for (DiskModel model : kDiskModels) {
        models.push_back({model, &made, &states, &outcomes});
    }
    for (UpdateSizes sizes : {UpdateSizes::Sample, UpdateSizes::Real}) {
        recording.sizes = sizes;
        const std::string summary = power_cut_summary(recording, models, "power-cuts.svg");
        SCOPED_TRACE(summary);
        EXPECT_LE(occurrences(summary, "\n"), 15u);
        EXPECT_EQ(summary.rfind("![", 0), 0u);
        EXPECT_NE(summary.find("](power-cuts.svg)"), std::string::npos);
        EXPECT_NE(summary.find("| volatile cache, no flush (2.6.32) | 5 | 1 | 2 | 1 | **1** |"), std::string::npos);
        EXPECT_NE(summary.find("`e2fsck -fn` finds both partitions clean"), std::string::npos);
        EXPECT_EQ(summary.find("(a sample)") != std::string::npos, sizes == UpdateSizes::Real);
    }
}

}  // namespace
