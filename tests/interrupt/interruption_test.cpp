// A complete update with boot media killed (SIGKILL) before a command it
// starts, at points chosen from each part of the run; the whole table is
// docs/interruptions.md, written by "appliance-sim interruptions". What must
// hold at every point: the run died there, the boot device semaphore is free
// again (SEM_UNDO), a mount the updater had open stays behind with the
// install count it raised; and a second run of the same package after a
// restart leaves what a complete update leaves. A run retried at once, with
// the killed run's mount still there, clears that dead writer's mount and
// completes as well; neither run copies over an old copy that the killed
// run left in the backup folder. A run that rolls back and is killed while
// it removes its backup folder leaves a folder that no later run may
// restore from.
#include "sim/measure/interruption_table.h"
#include "tests/support/appliance.h"
#include "tests/support/files.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>

using namespace applsim;

namespace {

// One complete update per test program: its commands and the appliance
// before and after it; the rolled-back update only for a test that asks.
const InterruptionReference& reference(bool with_rolled_back = false)
{
    static InterruptionReference reference;
    static std::string error;
    static const bool complete_ok = run_update_reference(MeasuredUpdate::complete, &reference.complete, &error);
    EXPECT_TRUE(complete_ok) << error;
    if (with_rolled_back) {
        static const bool rolled_back_ok =
            run_update_reference(MeasuredUpdate::rolled_back, &reference.rolled_back, &error);
        EXPECT_TRUE(rolled_back_ok) << error;
    }
    return reference;
}

const CommandBoundary* find_boundary(const std::string& text)
{
    for (const CommandBoundary& b : reference().complete.boundaries) {
        if (boundary_text(b) == text) {
            return &b;
        }
    }
    ADD_FAILURE() << "no command \"" << text << "\" in a complete update";
    return nullptr;
}

struct Point {
    const char* name;
    const char* command;  // as the updater starts it
    const char* boot_after_kill;  // the boot partition: "old", "new" or "mixed" (content_state without details)
    bool bootable;
    const char* mount_left;  // the device left on /tmp/bootmnt, or null
    const char* backup_images;  // the images in "vexab@ckup", old copies all; null: no folder
    BackupOverwrite rerun_backup;
    bool inside_copy = false;  // killed inside the command's copy, half the file written
    bool archive_staged = false;  // the kill left the archive staged: the restart boots the staged system
    // The run that fails after its backup keeps the killed run's copy of the
    // old system: the copy is marked complete, of the system installed then.
    bool failing_keeps_backup = false;
};

// "old", "new" or "mixed", without the details.
void PrintTo(const Point& point, std::ostream* out)
{
    *out << point.name;
}

std::string state_kind(const std::string& state)
{
    return state.substr(0, state.find(' '));
}

std::string backup_names(const ApplianceHolding& holding)
{
    std::vector<std::string> names;
    for (const auto& entry : *holding.backup) {
        names.push_back(entry.first);
    }
    return test_support::joined(names, " ");
}

class Interruption : public ::testing::TestWithParam<Point> {};

TEST_P(Interruption, AtCommand)
{
    const Point& p = GetParam();
    const InterruptionReference& refs = reference();
    const CompleteUpdate& ref = refs.complete;
    ASSERT_FALSE(::testing::Test::HasFailure());
    const CommandBoundary* boundary = find_boundary(p.command);
    ASSERT_NE(boundary, nullptr);
    CommandBoundary point = *boundary;
    if (p.inside_copy) {
        ASSERT_NE(point.copy_call, 0) << "the command makes no copy onto the boot media";
        point.inside_copy = true;
    }

    InterruptionOutcome o = interrupt_at(point);

    std::vector<std::string> violations = invariant_violations(o);
    EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);
    EXPECT_EQ(o.killed.term_signal, SIGKILL);
    EXPECT_EQ(o.killed.last_command, p.command);
    ASSERT_TRUE(o.after_kill.error.empty()) << o.after_kill.error;
    EXPECT_EQ(state_kind(content_state(o.after_kill.boot, ref.before.boot, ref.after.boot)), p.boot_after_kill);
    EXPECT_EQ(appliance_bootable(o.after_kill), p.bootable);
    if (p.backup_images == nullptr) {
        EXPECT_FALSE(o.after_kill.backup);
    } else {
        ASSERT_TRUE(o.after_kill.backup);
        EXPECT_EQ(backup_names(o.after_kill), p.backup_images);
        for (const auto& [name, content] : *o.after_kill.backup) {
            ASSERT_EQ(ref.before.boot.count("/" + name), 1u) << name;
            EXPECT_EQ(content, ref.before.boot.at("/" + name)) << name << " is the old image";
        }
        // Marked complete only once the last copy, the list, is there.
        EXPECT_EQ(o.after_kill.backup_marker.has_value(), o.after_kill.backup->count("checksum.vexa") == 1);
    }
    // A killed process keeps its mount and the install count it raised.
    if (p.mount_left == nullptr) {
        EXPECT_TRUE(o.killed.mounts_left.empty()) << ::testing::PrintToString(o.killed.mounts_left);
        EXPECT_EQ(o.killed.install_count_left, 0);
    } else {
        EXPECT_EQ(o.killed.mounts_left, std::vector<std::string>{"/tmp/bootmnt (" + std::string(p.mount_left) + ")"});
        EXPECT_EQ(o.killed.install_count_left, 1);
    }

    // After a restart the same package brings the appliance where a complete
    // update does.
    EXPECT_EQ(o.rerun.exit_code, 0) << o.rerun.error;
    EXPECT_TRUE(same_as_complete_update(o.after_rerun, ref));
    EXPECT_FALSE(o.after_rerun.backup) << "the run removes its backup folder";
    InterruptionRow row = summarize(refs, o);
    EXPECT_EQ(row.backup_overwritten, p.rerun_backup);
    // Where the killed run left its backup folder, a newer package that fails
    // after its own backup restores the boot images of the system installed
    // then: the one from before the killed run, or the staged system that
    // the restart unpacked.
    EXPECT_EQ(row.failing_run, p.backup_images != nullptr);
    EXPECT_EQ(row.failing_restored, p.backup_images != nullptr);
    EXPECT_EQ(o.failing_after_unpack, p.archive_staged);
    if (o.failing) {
        // Its install fails at the first look-up in the package list.
        EXPECT_EQ(o.failing->exit_code, 16) << o.failing->progress << " " << o.failing->error;
        EXPECT_EQ(o.failing->kept_backup_folder, p.failing_keeps_backup);
    }

    // Retried at once, the dead run's mount is cleared under the lock, and
    // the run leaves what a complete update leaves.
    EXPECT_EQ(o.retry.has_value(), p.mount_left != nullptr);
    if (o.retry) {
        EXPECT_EQ(o.retry->exit_code, 0) << o.retry->progress << " " << o.retry->error;
        ASSERT_TRUE(o.after_retry);
        EXPECT_TRUE(same_as_complete_update(*o.after_retry, ref));
        EXPECT_TRUE(o.retry->mounts_left.empty()) << ::testing::PrintToString(o.retry->mounts_left);
    }
}

const Point kPoints[] = {
    {"nothing_written_yet", "/bin/rm -f /tmp/bootmnt/i211Tools.tgz", "old", true, "/dev/vexaboot2", nullptr,
     BackupOverwrite::None},
    {"during_the_backup", "cp -f /tmp/bootmnt/rd.gz '/volume1/vexab@ckup'", "old", true, "/dev/vexaboot2",
     "zImage", BackupOverwrite::None},
    {"images_new_list_old", "/bin/cp -f /tmp/checksum.vexa.tmp /tmp/bootmnt/checksum.vexa", "mixed", false,
     "/dev/vexaboot2", "checksum.vexa grub_cksum.vexa rd.gz updater zImage", BackupOverwrite::None, false, false,
     true},
    {"factory_loader_new_list_old", "/bin/cp -af /tmp/checksum.vexa.boot1 /tmp/bootmnt/boot/grub/checksum.vexa",
     "new", false, "/dev/vexaboot1", "checksum.vexa grub_cksum.vexa rd.gz updater zImage", BackupOverwrite::None,
     false, false, true},
    {"root_archive_not_extracted", "/usr/bin/xz -cd '/volume1/upd@te/hda1.tgz' > '/volume1/VexaUpgrade.tar'", "new",
     true, nullptr, "checksum.vexa grub_cksum.vexa rd.gz updater zImage", BackupOverwrite::None, false, false, true},
    {"inside_the_install_copy", "/bin/cp -f rd.gz /tmp/bootmnt", "mixed", false, "/dev/vexaboot2",
     "checksum.vexa grub_cksum.vexa rd.gz updater zImage", BackupOverwrite::None, true, false, true},
    // The folder's end has begun before the removal: its marker names no
    // system and the required copies are gone, so no later run keeps it.
    {"the_backup_folder_removal", "/bin/rm -rf /volume1/vexab@ckup", "new", true, nullptr, "checksum.vexa updater",
     BackupOverwrite::None, false, true, false},
};

INSTANTIATE_TEST_SUITE_P(Points, Interruption, ::testing::ValuesIn(kPoints),
                         [](const ::testing::TestParamInfo<Point>& info) { return std::string(info.param.name); });

// An update whose BIOS step fails has restored the boot partition from its
// backup folder and is killed while it removes the folder, once the first
// entry the folder lists is gone: what is left is no whole copy, whatever
// that entry was (an image, the list, the marker). The system that runs is
// still the one from before the update. The same package run again fails
// at its BIOS step again, and a newer one fails after its backup; each
// restore must leave that system's boot images on the partition, never
// take one away for want of a copy in the folder.
TEST(InterruptionInRemoval, RolledBackUpdateKilledAfterTheFirstEntryThenAFailingRun)
{
    const InterruptionReference& refs = reference(true);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const CompleteUpdate& rolled_back = refs.rolled_back;
    auto removal = std::find_if(rolled_back.boundaries.begin(), rolled_back.boundaries.end(),
                                [](const CommandBoundary& b) { return b.removal_call != 0; });
    ASSERT_NE(removal, rolled_back.boundaries.end()) << "the rolled-back update does not remove its backup folder";
    ASSERT_GT(removal->removal_entries, 1) << "a folder of one entry leaves nothing half removed";
    CommandBoundary point = *removal;
    point.after_entries = 1;

    InterruptionOutcome o = interrupt_at(point);

    std::vector<std::string> violations = invariant_violations(o);
    EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);
    ASSERT_TRUE(o.after_kill.error.empty()) << o.after_kill.error;
    const CompleteUpdate& words = refs.complete;
    EXPECT_TRUE(o.after_kill.boot == rolled_back.after.boot)
        << "the kill came after the restore: " << content_state(o.after_kill.boot, words.before.boot, words.after.boot);
    ASSERT_TRUE(o.after_kill.backup) << "the folder itself is left";
    EXPECT_EQ(static_cast<int>(o.after_kill.backup->size()) + (o.after_kill.backup_marker ? 1 : 0),
              removal->removal_entries - 1)
        << "one entry gone";

    // The same package again, after a restart.
    EXPECT_EQ(o.rerun.exit_code, rolled_back.run.exit_code) << o.rerun.progress << " " << o.rerun.error;
    ASSERT_TRUE(o.after_rerun.error.empty()) << o.after_rerun.error;
    EXPECT_TRUE(o.after_rerun.boot == rolled_back.after.boot)
        << "the boot partition: " << content_state(o.after_rerun.boot, words.before.boot, words.after.boot);
    EXPECT_TRUE(boot_partition_bootable(o.after_rerun));
    // A newer package whose install fails after its backup, after a restart.
    InterruptionRow row = summarize(refs, o);
    ASSERT_TRUE(o.failing);
    EXPECT_EQ(o.failing->exit_code, 16) << o.failing->progress << " " << o.failing->error;
    EXPECT_TRUE(row.failing_restored) << row.markdown;
}

// The committed table lists exactly the commands a complete update starts
// today, in their order; when they change the table is written again
// ("appliance-sim interruptions --out docs/interruptions.md").
TEST(InterruptionTable, CoversEveryCommandOfTheRun)
{
    const CompleteUpdate& ref = reference().complete;
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::vector<std::string> listed;
    bool in_table = false;
    for (const std::string& line : test_support::lines(test_support::read_file(std::string(SOURCE_DIR) +
                                                                               "/docs/interruptions.md"))) {
        if (line.find("<!-- begin: written by appliance-sim interruptions -->") != std::string::npos) {
            in_table = true;
        }
        // "| 12 | `/bin/grep -i zImage ...` | ..."
        size_t open = line.find(" | `");
        if (!in_table || line.rfind("| ", 0) != 0 || line.size() < 3 || !isdigit(static_cast<unsigned char>(line[2])) ||
            open == std::string::npos) {
            continue;
        }
        size_t close = line.find("` |", open + 4);
        std::string command = line.substr(open + 4, close - open - 4);
        for (size_t at; (at = command.find("\\|")) != std::string::npos;) {
            command.erase(at, 1);
        }
        listed.push_back(command);
    }
    std::vector<std::string> commands;
    for (const CommandBoundary& b : ref.boundaries) {
        commands.push_back(boundary_text(b));
    }
    EXPECT_EQ(listed, commands);
}

}  // namespace
