// Runs that meet an appliance short of something, and what the appliance
// holds afterwards: a volume that fills up while the root file system is
// extracted, a /tmp that is full from the start, a low limit of open
// descriptors, a starter that ignores SIGCHLD, and a SIGTERM in the middle of
// the boot media stage. Whatever happens, the boot partition holds its old
// content or the new one byte for byte, never a mixture, and no run that
// ends by itself leaves a mount, the lock or a raised install count.
#include "boot_media.h"
#include "tests/support/scratch_dir.h"

#include <algorithm>
#include <csignal>

using namespace applsim;
using namespace scenario;

namespace {

constexpr const char* kStagedArchive = "/volume1/VexaUpgrade.tar";
constexpr const char* kFailureLine = "Failed to accomplish the update! (errno = ";

enum class BootAfter { Old, New };

// What a run that ended by itself leaves, as the appliance's user would
// find it.
struct Outcome {
    int code;
    BootAfter boot;
    bool backup_left;
    bool locked = true;  // the run reached the boot media, so it took the boot lock
};

void expect_outcome(const Appliance& appliance, const RunResult& r, const ImageTree& before, const Outcome& expected)
{
    ASSERT_TRUE(r.exited(expected.code)) << r.describe();
    ImageTree wanted = expected.boot == BootAfter::Old ? before : installed_boot_partition(appliance, before);
    EXPECT_EQ(appliance.boot_tree(), wanted) << (expected.boot == BootAfter::Old ? "old" : "new") << " content";
    EXPECT_EQ(appliance.exists(kBackupFolder), expected.backup_left);
    EXPECT_EQ(r.mounts_left, std::vector<std::string>{});
    expected.locked ? expect_boot_device_released(r) : test_support::expect_boot_device_untouched(r);
    std::vector<std::string> log = log_texts(r);
    ASSERT_FALSE(log.empty());
    if (expected.code == 0) {
        EXPECT_EQ(log.back(), "Congratulations!! The update has been completed!!");
    } else {
        EXPECT_EQ(log.back(), kFailureLine + std::to_string(expected.code) + ")");
    }
}

}  // namespace

// The volume has room for what the package announces, but the archive
// unpacks to far more: xz stops at the full volume, the staging fails with
// code 26, the partly written archive goes and the boot partition is rolled
// back.
TEST(Exhaustion, VolumeFullDuringTheExtraction)
{
    // Program files, not the builder's zeros: xz would write those as holes
    // that take no room on the volume.
    test_support::ScratchDir scratch;
    const std::string archive = scratch.path() + "/hda1.tgz";
    ASSERT_TRUE(write_program_files_archive(archive, 24u << 20));
    ApplianceProfile profile = sample_profile();
    profile.volumes[0].image_kib = 64 * 1024;
    PackageSpec pkg = flash_package();
    pkg.version.extractsize = "1024";
    pkg.files["hda1.tgz"] = PackageFile::copy_of(archive);
    auto appliance = appliance_with(pkg, profile);
    ASSERT_NE(appliance, nullptr);
    ImageTree before = appliance->boot_tree().value_or(ImageTree{});

    RunRequest request = updater_request();
    // Beyond the 1024 KiB announced and the staging's margin of 10240 KiB.
    request.free_kib["/volume1"] = 16 * 1024;
    RunResult r = appliance->run(request);

    expect_outcome(*appliance, r, before, {26, BootAfter::Old, false});
    EXPECT_EQ(r.progress, record('C', -26));
    EXPECT_TRUE(logged(r, "Decompress hda1.tgz to VexaUpgrade.tar"));
    EXPECT_TRUE(logged(r, "Fail to move/extract hda1 and packages!!"));
    EXPECT_FALSE(appliance->exists(kStagedArchive));
    // xz's own complaint goes to /dev/null with the extraction child's output.
    EXPECT_TRUE(logged(r, "UPDTExecute(/usr/bin/xz -cd '/volume1/upd@te/hda1.tgz' > '/volume1/VexaUpgrade.tar') fail."))
        << r.describe();
}

// A /tmp that is full from the start: the progress file can be created but
// no record written into it (the interface sees none, and the final record
// is lost too), yet the run goes on. Without the boot media it completes.
// With them, /tmp/bootmnt can still be made (a directory takes no room in a
// tmpfs) and the partition mounted and backed up, but its new checksum list
// is collected in /tmp/checksum.vexa.tmp and cannot be: the install fails
// with code 16 and the images already copied are put back at once. That is
// right: a partition whose list could not be built must not count as
// updated.
TEST(Exhaustion, TmpFullFromTheStart)
{
    struct Case {
        const char* name;
        PackageSpec pkg;
        Outcome outcome;
        std::vector<std::string> logged_texts;
    };
    const Case cases[] = {
        {"a package without boot media", noflash_package(), {0, BootAfter::Old, false, false},
         {"Decompress hda1.tgz to VexaUpgrade.tar"}},
        {"a package with boot media", flash_package(), {16, BootAfter::Old, true},
         {"Fail to get checksum. [/bin/grep -i zImage checksum.vexa >> /tmp/checksum.vexa.tmp]",
          "failed to install images"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceProfile profile = sample_profile();
        profile.tmp_kib = 256;
        auto appliance = appliance_with(c.pkg, profile);
        ASSERT_NE(appliance, nullptr);
        ImageTree before = appliance->boot_tree().value_or(ImageTree{});

        RunRequest request = updater_request();
        request.free_kib["/tmp"] = 0;
        const std::string polled = "/var/tmp/ui.progress";
        request.companions.push_back(poll_progress(polled));
        RunResult r = appliance->run(request);

        expect_outcome(*appliance, r, before, c.outcome);
        for (const std::string& text : c.logged_texts) {
            EXPECT_TRUE(logged(r, text)) << r.describe();
        }
        EXPECT_EQ(appliance->read_file(polled).value_or(""), "") << "records the interface saw";
        EXPECT_EQ(appliance->exists(kStagedArchive), c.outcome.code == 0);
    }
}

// A starter with a low "ulimit -n": the run completes or fails with a code,
// and the boot partition is never left between its old and its new content.
//  - 16 descriptors are enough for a whole update.
//  - With 8, the shell cannot run a command line with a redirection (it
//    keeps the descriptor it redirects above 10): the first such line
//    collects the new checksum list, so the install fails with code 16 and
//    the images already copied are put back at once.
//  - With 5, the start directory, kept open to return to, and the log socket
//    leave no descriptor for reading the package's VERSION: the analysis
//    refuses the package with the reason of an unreadable package version
//    (9), before anything is touched.
TEST(Exhaustion, LowLimitOfOpenDescriptors)
{
    struct Case {
        uint64_t limit;
        Outcome outcome;
        std::string progress;
        std::vector<std::string> logged_texts;
    };
    const Case cases[] = {
        {16, {0, BootAfter::New, false}, "R:0:        ", {}},
        {8, {16, BootAfter::Old, true}, record('P', -16),
         {"Fail to get checksum. [/bin/grep -i zImage checksum.vexa >> /tmp/checksum.vexa.tmp]",
          "failed to install images"}},
        {5, {9, BootAfter::Old, false, false}, record('A', -9), {"fail to analyze, error = 9, Too many open files"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        auto appliance = appliance_with(flash_package());
        ASSERT_NE(appliance, nullptr);
        ImageTree before = appliance->boot_tree().value_or(ImageTree{});

        RunRequest request = updater_request();
        request.open_files_limit = c.limit;
        RunResult r = appliance->run(request);

        expect_outcome(*appliance, r, before, c.outcome);
        EXPECT_EQ(r.progress, c.progress);
        for (const std::string& text : c.logged_texts) {
            EXPECT_TRUE(logged(r, text)) << r.describe();
        }
    }
}

// A starter that ignores SIGCHLD passes that on through exec; the kernel
// would then reap every command the updater starts before it could read the
// command's exit code (the backup folder, made all right, read as not made:
// code 15). The updater sets SIGCHLD back first, and the run completes.
TEST(Exhaustion, SigchldIgnoredByTheStarter)
{
    auto appliance = appliance_with(flash_package());
    ASSERT_NE(appliance, nullptr);
    ImageTree before = appliance->boot_tree().value_or(ImageTree{});

    RunRequest request = updater_request();
    request.sigchld_ignored = true;
    RunResult r = appliance->run(request);

    expect_outcome(*appliance, r, before, {0, BootAfter::New, false});
    EXPECT_EQ(r.progress, "R:0:        ");
    std::optional<std::string> tar = appliance->read_file(kStagedArchive);
    EXPECT_EQ(tar ? tar->size() : 0, flash_package().hda1_extracted_size);
}

// SIGTERM while the boot partition is open for the verification (the
// updater waits for the checksum tool, whose call is held until the updater
// is gone). The updater has no handler: it ends at once, and nothing of its
// failure tail runs.
//  - The kernel gives the boot device lock back (it was taken with
//    SEM_UNDO), but the install count stays raised: nobody lowers it.
//  - The boot partition stays mounted on /tmp/bootmnt, holding the new
//    images and list (installed before the verification), unverified; the
//    backup of the old ones stays on the volume; the last progress record is
//    "P" 60 and the update log has no line of the outcome.
//  - A second run while that mount is still there (no restart between)
//    finds it under the lock, takes it away as a dead writer's, keeps the
//    killed run's backup of the old images, and completes with the new
//    content verified.
TEST(Exhaustion, SigtermWhileTheBootPartitionIsOpen)
{
    ApplianceProfile profile = sample_profile();
    auto appliance = appliance_with(flash_package(), profile);
    ASSERT_NE(appliance, nullptr);
    ImageTree before = appliance->boot_tree().value_or(ImageTree{});
    ImageTree installed = installed_boot_partition(*appliance, before);
    // The checksum tool is first called by the verification; that call is
    // held until the updater is gone, so the signal always comes while the
    // partition is open, however slow the machine.
    const std::string updater_ended = "/.sim/updater-ended";
    StandinBehaviour held;
    held.extra = {{"hold_until_exists", updater_ended}};
    ASSERT_TRUE(appliance->configure("cksum", held));

    RunRequest request = updater_request();
    request.companions.push_back(signal_program("updater", SIGTERM, "/.sim/calls/cksum", updater_ended));
    RunResult killed = appliance->run(request);

    ASSERT_TRUE(killed.started) << killed.describe();
    EXPECT_FALSE(killed.timed_out);
    EXPECT_EQ(killed.term_signal, SIGTERM) << killed.describe();
    EXPECT_EQ(killed.progress, record('P', 60));
    EXPECT_EQ(appliance->boot_tree(), installed);
    EXPECT_TRUE(appliance->exists(kBackupFolder));
    EXPECT_EQ(killed.mounts_left, std::vector<std::string>{"/tmp/bootmnt"});
    EXPECT_EQ(killed.boot_semaphore, 1);
    const std::string& writes = killed.install_flag_writes;
    EXPECT_EQ(std::count(writes.begin(), writes.end(), '1'), std::count(writes.begin(), writes.end(), '0') + 1)
        << "install flag writes: " << writes;
    ASSERT_FALSE(log_texts(killed).empty());
    EXPECT_EQ(log_texts(killed).back(), "Upgrade from version 5.2.0.5644 to version 6.2.0.25556");

    ASSERT_TRUE(appliance->configure("cksum", StandinBehaviour{}));
    RunRequest without_restart = updater_request();
    without_restart.companions.push_back(mount_before_start());
    RunResult again = appliance->run(without_restart);
    EXPECT_TRUE(std::any_of(again.syslog.begin(), again.syslog.end(), [](const SyslogLine& line) {
        return line.message.find("unmounted /dev/vexaboot2 from /tmp/bootmnt") != std::string::npos;
    })) << again.describe();
    EXPECT_TRUE(logged(again, "keep vexab@ckup: it holds the boot images from before an update that did not complete"));
    expect_outcome(*appliance, again, before, {0, BootAfter::New, false});
}
