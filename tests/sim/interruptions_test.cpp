// The parts of the interruption table that need no appliance: which calls
// are the commands the updater started, how a partition's content is named,
// a row's trip through the pipe of a worker process, and how a generated
// part is put into its document.
#include "sim/measure/interruption_table.h"
#include "sim/measure/markdown.h"

#include <gtest/gtest.h>

using namespace applsim;

namespace {

StandinOrderedCall call(const std::string& tool, long long pid, long long parent, std::vector<std::string> argv)
{
    StandinOrderedCall entry;
    entry.tool = tool;
    entry.pid = pid;
    entry.parent_pid = parent;
    entry.call.cwd = "/volume1/upd@te";
    entry.call.argv = std::move(argv);
    return entry;
}

// A shell started with a command line is that command; what it starts for
// it (in a child, or in its own place after an exec, or further down) is
// not a command of the updater's own. Call numbers count every call of the
// tool, as the stand-ins count them. A copy onto the boot media and the
// removal of the backup folder are points inside their commands too.
TEST(CommandBoundaries, CallsAShellMakesForItsLineBelongToIt)
{
    const std::vector<StandinOrderedCall> order = {
        call("sh", 10, 1, {"sh", "-c", "/bin/cp -f zImage /tmp/bootmnt"}),
        call("cp", 10, 1, {"/bin/cp", "-f", "zImage", "/tmp/bootmnt"}),      // exec'd in the shell's place
        call("sh", 11, 1, {"sh", "-c", "/bin/sh uboot_do_upd.sh"}),
        call("sh", 12, 11, {"/bin/sh", "uboot_do_upd.sh"}),                  // the shell's child
        call("cp", 13, 12, {"cp", "a", "b"}),                                // started by the script
        call("rm", 14, 1, {"/bin/rm", "-rf", "/volume1/vexab@ckup"}),       // started directly
        call("sh", 15, 2, {"sh", "-c", "/usr/bin/xz -cd a > b"}),           // by the extraction child
        call("xz", 15, 2, {"/usr/bin/xz", "-cd", "a"}),
        call("sh", 16, 1, {"sh", "-c", "/bin/rm -rf /tmpRoot/.vexa/patch"}),  // another folder
        call("rm", 16, 1, {"/bin/rm", "-rf", "/tmpRoot/.vexa/patch"}),
    };
    std::vector<CommandBoundary> commands = command_boundaries(order);
    ASSERT_EQ(commands.size(), 5u);
    const struct {
        std::string tool;
        long long tool_call;
        std::string text;
    } expected[] = {
        {"sh", 1, "/bin/cp -f zImage /tmp/bootmnt"},
        {"sh", 2, "/bin/sh uboot_do_upd.sh"},
        {"rm", 1, "/bin/rm -rf /volume1/vexab@ckup"},
        {"sh", 4, "/usr/bin/xz -cd a > b"},
        {"sh", 5, "/bin/rm -rf /tmpRoot/.vexa/patch"},
    };
    for (size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].number, static_cast<int>(i) + 1);
        EXPECT_EQ(commands[i].tool, expected[i].tool) << i;
        EXPECT_EQ(commands[i].tool_call, expected[i].tool_call) << i;
        EXPECT_EQ(boundary_text(commands[i]), expected[i].text) << i;
    }
    // Only the first command copies onto a boot device partition (the first
    // call of cp), only the third removes the backup folder (the first call
    // of rm).
    for (size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].copy_call, i == 0 ? 1 : 0) << i;
        EXPECT_EQ(commands[i].removal_call, i == 2 ? 1 : 0) << i;
    }
    // Once the removal's entries are known, a point after each of them.
    commands[2].removal_entries = 2;
    std::vector<std::string> labels;
    for (const CommandBoundary& point : interruption_points(commands)) {
        labels.push_back(point_label(point));
        EXPECT_EQ(point.inside_copy, labels.back() == "1½") << labels.back();
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"1", "1½", "2", "3", "3:1", "3:2", "4", "5"}));
    CommandBoundary rolled_back = interruption_points(commands)[5];
    rolled_back.update = MeasuredUpdate::rolled_back;
    EXPECT_EQ(point_label(rolled_back), "r3:2");
    EXPECT_EQ(rolled_back.after_entries, 2);
}

TEST(ContentState, NamesEachChangedPathByWhatItHolds)
{
    const ImageTree before = {{"/zImage", "old k"}, {"/rd.gz", "old r"}, {"/updater", "u"}, {"/vendor", "v"}};
    const ImageTree after = {{"/zImage", "new k"}, {"/rd.gz", "new r"}, {"/vendor", "v"}};
    const struct {
        ImageTree actual;
        std::string state;
    } cases[] = {
        {before, "old"},
        {after, "new"},
        {{{"/zImage", "new k"}, {"/rd.gz", "old r"}, {"/updater", "u"}, {"/vendor", "v"}},
         "mixed (new: zImage; old: rd.gz, updater)"},
        {{{"/zImage", "old k"}, {"/rd.gz", "old r"}, {"/vendor", "v"}}, "old (removed: updater)"},
        {{{"/zImage", "new k"}, {"/rd.gz", "old r"}, {"/vendor", "v"}}, "mixed (new: zImage; removed: updater; old: rd.gz)"},
        {{{"/zImage", "cut"}, {"/rd.gz", "new r"}, {"/vendor", "v"}}, "mixed (new: rd.gz; removed: updater; other: zImage)"},
        // A path the update leaves alone counts once it changed all the same.
        {{{"/zImage", "new k"}, {"/rd.gz", "new r"}}, "mixed (new: rd.gz, zImage; removed: updater; missing: vendor)"},
        // Gone where the update would leave a file: missing, not other.
        {{{"/rd.gz", "old r"}, {"/updater", "u"}, {"/vendor", "v"}}, "mixed (missing: zImage; old: rd.gz, updater)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_state(c.actual, before, after), c.state);
    }
}

// Every flag travels in its own place: the flags are set from the bits of
// their numbers (1 to 10) in turn, so that any two of them differ in some
// line, and each is both set and clear in one.
TEST(InterruptionRow, TravelsAsOneLine)
{
    bool InterruptionRow::*const flags[] = {
        &InterruptionRow::bootable_after_kill, &InterruptionRow::rerun_good,  &InterruptionRow::retried,
        &InterruptionRow::boot_mount_left,     &InterruptionRow::retry_good,  &InterruptionRow::inside_copy,
        &InterruptionRow::failing_run,         &InterruptionRow::failing_restored, &InterruptionRow::failing_unpacked,
        &InterruptionRow::rolled_back,
    };
    auto flag_text = [&](const InterruptionRow& r) {
        std::string text;
        for (bool InterruptionRow::*flag : flags) {
            text += r.*flag ? '1' : '0';
        }
        return text;
    };
    const BackupOverwrite overwrites[] = {BackupOverwrite::WithHalfWritten, BackupOverwrite::None,
                                          BackupOverwrite::WithNew, BackupOverwrite::WithHalfWritten};
    for (int bit = 0; bit < 4; ++bit) {
        InterruptionRow row;
        row.number = 21 + bit;
        row.markdown = "| 21 | `cp a\\|b` | x\ty |\n|  | **invariant broken:** z |";
        for (size_t i = 0; i < std::size(flags); ++i) {
            row.*flags[i] = (((i + 1) >> bit) & 1) != 0;
        }
        row.backup_overwritten = overwrites[bit];
        row.after_entries = bit;
        row.violations = {"one", "two\twith a tab"};
        std::string line = serialize_row(row);
        ASSERT_EQ(line.find('\n'), line.size() - 1);
        std::optional<InterruptionRow> back = parse_row(line.substr(0, line.size() - 1));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->number, row.number);
        EXPECT_EQ(back->markdown, row.markdown);
        EXPECT_EQ(flag_text(*back), flag_text(row)) << "flags in the order of the list above";
        EXPECT_EQ(back->backup_overwritten, row.backup_overwritten);
        EXPECT_EQ(back->after_entries, row.after_entries);
        EXPECT_EQ(back->violations, row.violations);
    }
    EXPECT_FALSE(parse_row("21\tonly two fields"));
}

}  // namespace

// The documents are written again and again by their commands; the text
// around a generated part is somebody's writing and must survive every
// rewrite, also the first one into a document that has no such part yet.
TEST(MarkedPart, ReplacesOnlyWhatLiesBetweenItsMarkers)
{
    const std::string begin = "<!-- begin -->";
    const std::string end = "<!-- end -->";
    struct Case {
        const char* name;
        std::optional<std::string> existing;
        std::string expected;
    };
    const Case cases[] = {
        {"no document", std::nullopt, "# Title\n\n<!-- begin -->\nnew\n<!-- end -->\n"},
        {"an empty document", std::string(), "# Title\n\n<!-- begin -->\nnew\n<!-- end -->\n"},
        {"the part between text", std::string("above\n<!-- begin -->\nold\n<!-- end -->\nbelow\n"),
         "above\n<!-- begin -->\nnew\n<!-- end -->\nbelow\n"},
        {"a document without the part", std::string("# Doc\n\ntext\n"),
         "# Doc\n\ntext\n\n<!-- begin -->\nnew\n<!-- end -->\n"},
        {"without its last newline", std::string("# Doc\n\ntext"), "# Doc\n\ntext\n\n<!-- begin -->\nnew\n<!-- end -->\n"},
        {"another part's markers", std::string("text\n<!-- begin: other -->\nx\n<!-- end: other -->\n"),
         "text\n<!-- begin: other -->\nx\n<!-- end: other -->\n\n<!-- begin -->\nnew\n<!-- end -->\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replace_marked_part(c.existing, "new\n", begin, end, "Title"), c.expected) << c.name;
    }
}
