// A complete update recorded on its boot media, and power cuts at chosen
// writes of it; the whole table is docs/power-cuts.md, written by
// "appliance-sim powercuts". Recording it at all checks that the recorded
// writes, applied to the partitions before the update, give the partitions
// after it.
#include "sim/appliance/scratch_area.h"
#include "sim/host/command.h"
#include "sim/measure/power_cuts.h"
#include "sim/measure/recording_disk.h"
#include "sim/measure/second_cuts.h"
#include "tests/powercut/recording_disk_required.h"
#include "tests/support/files.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sys/wait.h>

using namespace applsim;

namespace {

// One recorded update per test program.
const PowerCutRecording& recording()
{
    static ScratchArea area;
    static PowerCutRecording recording;
    static std::string error;
    static const bool ok = area.create(&error) && record_complete_update(area.path(), &recording, &error);
    EXPECT_TRUE(ok) << error;
    return recording;
}

const std::vector<CutState>& states(DiskModel model = DiskModel::ThisMachine)
{
    static std::map<DiskModel, std::vector<CutState>> made;
    auto found = made.find(model);
    if (found == made.end()) {
        found = made.emplace(model, cut_states(recording().disks, model).states).first;
    }
    return found->second;
}

// The states the cuts below are taken at. The kernel merges and orders its
// writes a little differently from run to run, so they are found by what
// they are, not by their numbers.
const CutState* no_write()
{
    return &states().front();
}

const CutState* every_write()
{
    const CutState* last = nullptr;
    for (const CutState& state : states()) {
        if (state.kind == CutKind::Prefix) {
            last = &state;
        }
    }
    return last;
}

// The boot partition's run of writes between two flushes that carries the
// most bytes: the install's images written back. Counted in bytes, not
// writes: the write-out before each unmount is many small metadata writes.
std::pair<size_t, size_t> longest_boot_interval(const PowerCutRecording& recorded = recording())
{
    const std::vector<DiskEvent>& events = recorded.disks.at(0).events;
    size_t best_first = 0;
    size_t best_size = 0;
    size_t best_bytes = 0;
    size_t first = 0;
    size_t size = 0;
    size_t bytes = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == DiskRecordKind::Flush) {
            size = 0;
            bytes = 0;
            continue;
        }
        first = size == 0 ? i : first;
        ++size;
        bytes += events[i].data.size();
        if (bytes > best_bytes) {
            best_first = first;
            best_size = size;
            best_bytes = bytes;
        }
    }
    return {best_first, best_size};
}

// Cut halfway through that run of writes, in the order they arrived.
const CutState* halfway_through(const PowerCutRecording& recorded, const std::vector<CutState>& listed)
{
    auto [first, size] = longest_boot_interval(recorded);
    for (const CutState& state : listed) {
        if (state.kind == CutKind::Prefix && state.applied[0].whole_events == first + size / 2 + 1) {
            return &state;
        }
    }
    return nullptr;
}

const CutState* halfway_through_the_images()
{
    return halfway_through(recording(), states());
}

// The same, with the write in flight there torn: a disk without a volatile
// cache writes in order, and the power fails inside one write.
const CutState* torn_halfway_through_the_images()
{
    auto [first, size] = longest_boot_interval();
    for (const CutState& state : states(DiskModel::Ordered)) {
        if (state.kind == CutKind::Torn && state.applied[0].whole_events == first + size / 2) {
            return &state;
        }
    }
    return nullptr;
}

// What a volatile cache lost of the boot partition in `state`: the bytes of
// the writes held since the updater's last device fsync (up to its next) that the
// state leaves out.
size_t boot_bytes_lost(const CutState& state)
{
    const std::vector<DiskEvent>& events = recording().disks.at(0).events;
    const DiskPieces& applied = state.applied.at(0);
    size_t lost = 0;
    bool held = false;  // the flush that made the writes before durable may come first
    for (size_t i = applied.whole_events; i < events.size(); ++i) {
        if (events[i].kind == DiskRecordKind::Flush) {
            if (events[i].cause == FlushCause::DeviceFsync && held) {
                break;
            }
            continue;
        }
        held = true;
        bool kept = std::any_of(applied.pieces.begin(), applied.pieces.end(),
                                [i](const WritePiece& piece) { return piece.event == i; });
        lost += kept ? 0 : events[i].data.size();
    }
    return lost;
}

// A volatile cache that lost one of the boot partition's writes it held
// when the power failed: the largest such write, which is an image's data
// (the kernel writes the images back in larger pieces than any record of
// the file system), with the other disks' writes there.
const CutState* cache_lost_one_boot_write()
{
    static const CutStateSet made = cut_states(recording().disks, DiskModel::VolatileCache);
    const CutState* chosen = nullptr;
    size_t most = 0;
    for (const CutState& state : made.states) {
        // "writes 38-45 of boot without 41" (and ", cut after write 47"):
        // one boot write lost, the other disks' writes there.
        const std::string& label = state.label;
        const std::string marker = " of boot without ";
        size_t without = label.find(marker);
        if (state.kind != CutKind::Subset || without == std::string::npos || label.find(';') != std::string::npos) {
            continue;
        }
        std::string lost_writes = label.substr(without + marker.size());
        lost_writes = lost_writes.substr(0, lost_writes.find(','));
        if (lost_writes.empty() || lost_writes.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        size_t lost = boot_bytes_lost(state);
        if (lost > most) {
            chosen = &state;
            most = lost;
        }
    }
    return chosen;
}

struct Cut {
    const char* name;
    const CutState* (*state)();
    int fsck_clean;     // e2fsck -n finds both file systems clean (1), not (0), either (-1)
    const char* boot;   // the boot partition: "old", "new" or "mixed" (content_state without details)
    const char* factory;
    bool boots;
    // A second run may also fail with code 15 before it installs anything:
    // where the cut left the images' records without their data, it cannot
    // back them up (docs/power-cuts.md).
    bool rerun_may_fail_backup;
};

void PrintTo(const Cut& cut, std::ostream* out)
{
    *out << cut.name;
}

class PowerCut : public ::testing::TestWithParam<Cut> {};

// What the cut leaves, and what a second run of the package after e2fsck -p
// makes of it: a complete update.
TEST_P(PowerCut, LeavesThePartitions)
{
    const Cut& cut = GetParam();
    REQUIRE_RECORDING_DISK();
    ASSERT_FALSE(recording().disks.empty());
    const CutState* state = cut.state();
    ASSERT_NE(state, nullptr);
    CutOutcome o = examine_cut(recording(), *state);
    ASSERT_EQ(o.error, "");
    if (cut.fsck_clean >= 0) {
        EXPECT_EQ(o.boot_fsck == FsckResult::Clean && o.factory_fsck == FsckResult::Clean, cut.fsck_clean == 1)
            << fsck_text(o.boot_fsck) << " / " << fsck_text(o.factory_fsck);
    }
    EXPECT_TRUE(o.mountable);
    EXPECT_EQ(o.boot_content.substr(0, o.boot_content.find(' ')), cut.boot) << o.boot_content;
    EXPECT_EQ(o.factory_content.substr(0, o.factory_content.find(' ')), cut.factory) << o.factory_content;
    EXPECT_EQ(o.boots, cut.boots);
    if (cut.rerun_may_fail_backup && o.rerun_exit == 15) {
        // The backup failed before anything was installed: the run says so
        // at its boot media stage and leaves both partitions as it found them.
        EXPECT_EQ(o.rerun_progress, "P:-15");
        EXPECT_TRUE(o.rerun_left_partitions) << "the failed rerun changed the partitions";
    } else {
        EXPECT_TRUE(o.rerun_good) << "exit " << o.rerun_exit << " " << o.rerun_progress;
    }
}

const Cut kCuts[] = {
    {"NoWrite", no_write, 1, "old", "old", true, false},
    {"EveryWrite", every_write, 1, "new", "new", true, false},
    // New images under the old list, some of them half written; whether
    // the file system's own records are whole there depends on where in
    // the kernel's order the cut falls.
    {"HalfwayThroughTheImages", halfway_through_the_images, -1, "mixed", "old", false, true},
    {"OrderedDiskTornHalfwayThroughTheImages", torn_halfway_through_the_images, -1, "mixed", "old", false, true},
    {"VolatileCacheLostOneBootWrite", cache_lost_one_boot_write, -1, "mixed", "old", false, true},
};

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCut, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

// The run that repairs a cut halfway through the images is itself cut
// (twice, on the ordered disk), or fails at its install: each time the next
// run brings the appliance to a complete update, and the failed one leaves
// an appliance that boots.
TEST(PowerCutRepair, CutAgainOrFailingIsRepairedByTheNextRun)
{
    REQUIRE_RECORDING_DISK();
    ASSERT_FALSE(recording().disks.empty());
    const CutState* first = halfway_through_the_images();
    ASSERT_NE(first, nullptr);
    SecondCutSample sample =
        second_cut_sample(recording(), DiskModel::Ordered, {*first}, 1, 2, recording().work_dir);
    EXPECT_EQ(sample.not_recorded, std::vector<std::string>{});
    ASSERT_EQ(sample.cuts.size(), 2u);
    for (const SecondCut& cut : sample.cuts) {
        EXPECT_EQ(cut.outcome.error, "") << cut.second;
        EXPECT_TRUE(cut.outcome.rerun_good) << cut.second << ": exit " << cut.outcome.rerun_exit << " "
                                            << cut.outcome.rerun_left;
    }
    ASSERT_EQ(sample.failures.size(), 1u);
    const FailedRepair& failed = sample.failures[0];
    EXPECT_EQ(failed.error, "");
    EXPECT_NE(failed.failing_exit, 0) << "the repairing run's install did not fail";
    EXPECT_TRUE(failed.boots_after_failure);
    EXPECT_TRUE(failed.next_good) << failed.next_left;
}

// The ext2 block size of an image (1024 << s_log_block_size, at byte 24 of
// the superblock at 1024).
uint32_t block_size_of(const std::string& image)
{
    std::ifstream in(image, std::ios::binary);
    unsigned char log[4] = {};
    in.seekg(1024 + 24);
    in.read(reinterpret_cast<char*>(log), sizeof log);
    return in ? 1024u << log[0] : 0;
}

// The update at a real appliance's sizes: partitions of 4 KiB blocks, images
// of MiB that need indirect blocks and that the kernel writes back in
// several batches. Cut halfway through the images, the next run after the
// start-up check completes the update as with the sample's sizes.
TEST(PowerCutRealSizes, HalfwayThroughTheImagesIsRepairedByTheNextRun)
{
    REQUIRE_RECORDING_DISK();
    ScratchArea area;
    PowerCutRecording real;
    std::string error;
    ASSERT_TRUE(area.create(&error) && record_complete_update(area.path(), &real, &error, UpdateSizes::Real))
        << error;
    EXPECT_EQ(block_size_of(real.images_before.at(0)), 4096u);
    EXPECT_EQ(block_size_of(real.images_before.at(1)), 4096u);
    const std::vector<CutState> listed = cut_states(real.disks, DiskModel::Ordered, cut_limits(real, DiskModel::Ordered)).states;
    const CutState* state = halfway_through(real, listed);
    ASSERT_NE(state, nullptr);
    CutOutcome o = examine_cut(real, *state);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.boot_content.substr(0, o.boot_content.find(' ')), "mixed") << o.boot_content;
    EXPECT_TRUE(o.rerun_good) << state->label << ": exit " << o.rerun_exit << " " << o.rerun_left;
}

// Whether an ext2 image's superblock says its file system was unmounted
// cleanly (s_state at byte 58 of the superblock at 1024, bit 0).
bool marked_clean(const std::string& image)
{
    std::ifstream in(image, std::ios::binary);
    unsigned char state[2] = {};
    in.seekg(1024 + 58);
    in.read(reinterpret_cast<char*>(state), sizeof state);
    return in && (state[0] & 1) != 0;
}

bool fsck_finds_errors(const std::string& image)
{
    CommandResult r = run_command({"e2fsck", "-fn", image});
    return !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0;
}

// The start-up check (e2fsck -p) skips a file system marked clean. With a
// volatile cache, any set of the writes held since the updater's last device
// fsync may be lost; no such set may leave a boot or factory partition
// marked clean over errors, or the damage stays for the next run to write
// over: the mount's mark must reach the disk before any change, and every
// change before the unmount's clean mark (without either, a third to a half
// of the partitions marked clean here have errors).
TEST(PowerCutVolatileCache, NoPartitionMarkedCleanOverErrors)
{
    REQUIRE_RECORDING_DISK();
    ASSERT_FALSE(recording().disks.empty());
    const std::string image = recording().work_dir + "/marked_clean.img";
    size_t checked = 0;
    std::vector<std::string> damaged;
    std::vector<DiskPieces> seen[std::size(kBootDeviceDisks)];  // many states leave one partition alike
    for (const CutState& state : states(DiskModel::VolatileCache)) {
        for (size_t d : kBootDeviceDisks) {
            if (std::find(seen[d].begin(), seen[d].end(), state.applied[d]) != seen[d].end()) {
                continue;
            }
            seen[d].push_back(state.applied[d]);
            std::string error;
            ASSERT_TRUE(rebuild_image(recording().images_before[d], recording().disks[d].events, state.applied[d],
                                      image, &error))
                << error;
            if (!marked_clean(image)) {
                continue;
            }
            ++checked;
            if (fsck_finds_errors(image)) {
                damaged.push_back(recording().disks[d].name + ": " + state.label);
            }
        }
    }
    EXPECT_GT(checked, 0u);
    EXPECT_EQ(damaged, std::vector<std::string>{}) << damaged.size() << " of " << checked << " partitions marked clean";
}

// Whether the start-up check, run as the installation environment runs it
// (e2fsck -p), gives up on the ext2 image and asks for a person.
bool preen_gives_up(const std::string& image)
{
    CommandResult r = run_command({"e2fsck", "-p", image});
    return !WIFEXITED(r.status) || (WEXITSTATUS(r.status) & 4) != 0;
}

// The states of `models` after which e2fsck -p gives up on disk `d` (each
// partition the states leave alike checked once), and how many partitions
// were checked.
std::vector<std::string> start_up_check_gives_up_on(size_t d, const std::vector<DiskModel>& models, size_t* checked)
{
    const std::string image = recording().work_dir + "/" + recording().disks.at(d).name + "_check.img";
    std::vector<std::string> given_up;
    std::vector<DiskPieces> seen;  // many states leave the partition alike
    for (DiskModel model : models) {
        for (const CutState& state : states(model)) {
            if (std::find(seen.begin(), seen.end(), state.applied[d]) != seen.end()) {
                continue;
            }
            seen.push_back(state.applied[d]);
            std::string error;
            if (!rebuild_image(recording().images_before[d], recording().disks[d].events, state.applied[d], image,
                               &error)) {
                ADD_FAILURE() << error;
                return given_up;
            }
            ++*checked;
            if (preen_gives_up(image)) {
                given_up.push_back(state.label);
            }
        }
    }
    return given_up;
}

// The factory update replaces GRUB_VER through a temporary name. No cut, on
// the ordered disk or with a volatile cache, may leave the factory
// partition with data that no directory names (the temporary before its
// name reached the disk, the replaced file after the rename's): e2fsck -p
// gives up on that, and the next run's factory update fails on it.
TEST(PowerCutFactory, StartUpCheckRepairsEveryCut)
{
    REQUIRE_RECORDING_DISK();
    ASSERT_FALSE(recording().disks.empty());
    ASSERT_EQ(recording().disks.at(kFactoryDisk).name, "factory");
    size_t checked = 0;
    std::vector<std::string> given_up =
        start_up_check_gives_up_on(kFactoryDisk, {DiskModel::Ordered, DiskModel::VolatileCache}, &checked);
    EXPECT_GT(checked, 1u);
    EXPECT_EQ(given_up, std::vector<std::string>{}) << given_up.size() << " of " << checked << " factory partitions";
}

// On a disk that keeps the order of its writes, no cut leaves the boot
// partition with anything e2fsck -p gives up on either: the install's
// images, the removals and the list are each whole or not there in the
// order the updater made them. (With a volatile cache it does give up, on
// an image's inode that reached the disk without its indirect block: the
// updater's own check repairs that, below.)
TEST(PowerCutBoot, StartUpCheckRepairsEveryOrderedCut)
{
    REQUIRE_RECORDING_DISK();
    ASSERT_FALSE(recording().disks.empty());
    ASSERT_EQ(recording().disks.at(kBootDisk).name, "boot");
    size_t checked = 0;
    std::vector<std::string> given_up = start_up_check_gives_up_on(kBootDisk, {DiskModel::Ordered}, &checked);
    EXPECT_GT(checked, 1u);
    EXPECT_EQ(given_up, std::vector<std::string>{}) << given_up.size() << " of " << checked << " boot partitions";
}

// The name of the file whose inode e2fsck -fn finds illegal blocks in, on
// the image (empty when none).
std::string file_with_illegal_blocks(const std::string& image)
{
    CommandResult found = run_command({"e2fsck", "-fn", image});
    for (const std::string& line : test_support::lines(found.out)) {
        unsigned inode = 0;
        if (line.find("illegal block") != std::string::npos && sscanf(line.c_str(), "Inode %u", &inode) == 1) {
            CommandResult named = run_command({"debugfs", "-R", "ncheck " + std::to_string(inode), image});
            std::vector<std::string> rows = test_support::lines(named.out);
            return rows.size() > 1 ? rows[1] : "inode " + std::to_string(inode);
        }
    }
    return "";
}

// A volatile cache that kept an image's inode with its new block numbers and
// lost the indirect block they lead to: e2fsck -p gives up on the boot
// partition. Of the images so damaged, the one whose interval of writes
// comes last (the install's last batch): there, without a repair, the next
// run's install fails (16) and restores the old system, while an earlier
// image so damaged is rewritten whole by the run all the same. nullptr when
// no state leaves one; `file` names the inode's file.
const CutState* cache_left_illegal_blocks_last(std::string* file)
{
    const std::string image = recording().work_dir + "/illegal_block.img";
    std::vector<DiskPieces> seen;
    const CutState* last = nullptr;
    for (const CutState& state : states(DiskModel::VolatileCache)) {
        if (std::find(seen.begin(), seen.end(), state.applied[0]) != seen.end()) {
            continue;
        }
        seen.push_back(state.applied[0]);
        std::string error;
        if (!rebuild_image(recording().images_before[0], recording().disks[0].events, state.applied[0], image,
                           &error)) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        std::string damaged = file_with_illegal_blocks(image);
        if (!damaged.empty() && preen_gives_up(image)) {
            last = &state;
            *file = damaged;
        }
    }
    return last;
}

// The same package run again straight after such a cut, with no start-up
// check before it (or one that gave up and left the partition as it was):
// the updater checks the partition before its backup reads it, e2fsck -p
// gives up, e2fsck -fy clears the damaged image, and the backup the cut
// run left and the install bring the appliance to a complete update.
TEST(PowerCutRepair, UpdaterRepairsWhatTheStartUpCheckGivesUpOn)
{
    REQUIRE_RECORDING_DISK();
    ASSERT_FALSE(recording().disks.empty());
    std::string file;
    const CutState* state = cache_left_illegal_blocks_last(&file);
    ASSERT_NE(state, nullptr) << "no state of the volatile cache leaves an illegal block on the boot partition";
    SCOPED_TRACE(state->label + ": " + file);
    std::string error;
    std::unique_ptr<Appliance> appliance = appliance_in_state(recording(), *state, &error);
    ASSERT_NE(appliance, nullptr) << error;
    Rerun rerun = run_again(appliance.get(), recording().reference);
    const std::vector<std::string> logged = rerun.run.syslog_messages();
    auto logged_line = [&](const std::string& part) {
        return std::any_of(logged.begin(), logged.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(logged_line("/sbin/e2fsck -p /dev/vexaboot2: exit 4")) << state->label;
    EXPECT_TRUE(logged_line("/sbin/e2fsck -fy /dev/vexaboot2: exit ")) << state->label;
    EXPECT_TRUE(rerun.good) << state->label << ": exit " << rerun.run.exit_code << " "
                            << holding_text(rerun.after, recording().reference);
}

// A second run that leaves the right files on a damaged file system is not
// good: the next start-up check may give up on it again. The cut that left
// every write, with an inode no directory names added to the boot
// partition (what a cut in a removal leaves, and e2fsck -p does not put
// into lost+found by itself): the run completes the update, and e2fsck -fn
// still finds the inode.
TEST(PowerCutRepair, GoodOnlyWithBothFileSystemsClean)
{
    REQUIRE_RECORDING_DISK();
    ASSERT_FALSE(recording().disks.empty());
    std::string error;
    std::unique_ptr<Appliance> appliance = appliance_in_state(recording(), *every_write(), &error);
    ASSERT_NE(appliance, nullptr) << error;
    const std::string boot = appliance->boot_image();
    for (const std::string& request : {std::string("write /etc/hostname orphan"), std::string("unlink orphan")}) {
        CommandResult r = run_command({"debugfs", "-w", "-R", request, boot});
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << request << ": " << r.out;
    }
    Rerun rerun = run_again(appliance.get(), recording().reference);
    EXPECT_TRUE(rerun.run.exited(0));
    EXPECT_TRUE(same_as_complete_update(rerun.after, recording().reference));
    EXPECT_EQ(rerun.boot_fsck, FsckResult::NeedsRepair);
    EXPECT_EQ(rerun.factory_fsck, FsckResult::Clean);
    EXPECT_FALSE(rerun.good);
    EXPECT_EQ(rerun_left_text(rerun, recording().reference), "file systems: boot needs repair");
}

// Each heading of the committed table names the command of that number in
// a complete update today; when the commands change, the table is written
// again ("appliance-sim powercuts --out docs/power-cuts.md"). Which commands
// have a heading depends on when the kernel writes back, which varies from
// run to run, so the check does not ask for the same headings.
TEST(PowerCutTable, NamesTodaysCommands)
{
    REQUIRE_RECORDING_DISK();
    ASSERT_FALSE(recording().disks.empty());
    std::vector<std::string> today;
    for (const TimedCommand& command : recording().commands) {
        today.push_back("From command " + std::to_string(command.boundary.number) + ": `" +
                        boundary_text(command.boundary) + "`");
    }
    size_t headings = 0;
    bool in_table = false;
    for (const std::string& line :
         test_support::lines(test_support::read_file(std::string(SOURCE_DIR) + "/docs/power-cuts.md"))) {
        in_table = in_table || line.find("<!-- begin: written by appliance-sim powercuts -->") != std::string::npos;
        if (in_table && line.rfind("### From command ", 0) == 0) {
            ++headings;
            EXPECT_NE(std::find(today.begin(), today.end(), line.substr(4)), today.end())
                << "no such command today: " << line;
        }
    }
    EXPECT_GT(headings, 0u) << "docs/power-cuts.md has no table";
}

}  // namespace
