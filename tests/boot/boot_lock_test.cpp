// The boot device lock as the appliance sees it: the real semaphore of the
// appliance's IPC namespace, its install count file and its boot partition,
// driven through the probe. The failures of its failure table (a semaphore
// that cannot be had or waited on, an install count that cannot be opened or
// written, a busy or unmountable partition) are rows of the fault matrix,
// checked as exactly as here.
#include "tests/boot/probe.h"

#include "sim/appliance/appliance_profile.h"
#include "sim/host/command.h"

#include <functional>
#include <sys/wait.h>

using namespace applsim;
using namespace boot_test;
using test_support::make_appliance;

namespace {

constexpr const char* kFlagOpen = "boot/boot_lock(): failed to open /proc/sys/kernel/vexa_install_flag";
constexpr const char* kDeadMount = "boot/boot_lock(): unmounted ";
constexpr const char* kDeadMountEnd = " from /tmp/bootmnt, left by a writer that no longer holds the lock";

ApplianceProfile lock_profile()
{
    ApplianceProfile profile = sample_profile();
    profile.disks.clear();
    return profile;
}

struct LockCase {
    const char* name;
    std::function<void(ApplianceProfile&)> change;
    std::vector<std::string> steps;
    std::vector<std::string> expected_lines;
    std::vector<std::string> expected_messages;
    std::string install_flag_writes;
};

std::vector<LockCase> lock_cases()
{
    auto same = [](ApplianceProfile&) {};
    return {
        {"open, close, open again, close; the mount point is there the second time",
         same,
         {"mount-boot", "exists", "/tmp/bootmnt/zImage", "sem-value", "umount-boot", "mount-boot", "umount-boot",
          "exists", "/tmp/bootmnt/zImage"},
         {"mount-boot 0", "exists 1", "sem-value 0", "umount-boot 0", "mount-boot 0", "umount-boot 0", "exists 0"},
         {},
         "1010"},
        {"the factory partition through the same protocol",
         same,
         {"mount-factory", "exists", "/tmp/bootmnt/GRUB_VER", "umount-factory"},
         {"mount-factory 0", "exists 1", "umount-factory 0"},
         {},
         "10"},
        {"a close with nothing open gives back nothing",
         same,
         {"umount-boot", "sem-value"},
         {"umount-boot 0", "sem-value none"},
         {},
         ""},
        // Under the lock, a boot device partition on the mount point can only
        // be a dead writer's: cleared once with a plain unmount, then mounted.
        {"a dead writer's idle mount of the boot partition: cleared, logged, mounted again",
         same,
         {"raw-mount", "/dev/vexaboot2", "mount-boot", "exists", "/tmp/bootmnt/zImage", "umount-boot", "exists",
          "/tmp/bootmnt/zImage"},
         {"raw-mount 0", "mount-boot 0", "exists 1", "umount-boot 0", "exists 0"},
         {kDeadMount + std::string("/dev/vexaboot2") + kDeadMountEnd},
         "10"},
        {"the same for the factory partition",
         same,
         {"raw-mount", "/dev/vexaboot1", "mount-factory", "exists", "/tmp/bootmnt/GRUB_VER", "umount-factory",
          "exists", "/tmp/bootmnt/GRUB_VER"},
         {"raw-mount 0", "mount-factory 0", "exists 1", "umount-factory 0", "exists 0"},
         {kDeadMount + std::string("/dev/vexaboot1") + kDeadMountEnd},
         "10"},
        // The mount table names the mount by the path its maker gave ("/tmp/bootdev");
        // the partition is told by its device number.
        {"the same, mounted through another path of the boot partition",
         same,
         {"symlink", "/dev/vexaboot2", "/tmp/bootdev", "raw-mount", "/tmp/bootdev", "mount-boot", "exists",
          "/tmp/bootmnt/zImage", "umount-boot", "exists", "/tmp/bootmnt/zImage"},
         {"symlink 0", "raw-mount 0", "mount-boot 0", "exists 1", "umount-boot 0", "exists 0"},
         {kDeadMount + std::string("/dev/vexaboot2") + kDeadMountEnd},
         "10"},
        {"without the lock a mount in the way is not cleared",
         [](ApplianceProfile& p) { p.semaphores_unavailable = true; },
         {"raw-mount", "/dev/vexaboot2", "mount-boot", "raw-umount"},
         {"raw-mount 0", "mount-boot -1", "raw-umount 0"},
         {"VEXABootSemGet fail\n", "Wait fail"},
         ""},
        {"no install count file: the lock is given back and the partition mounted anyway",
         [](ApplianceProfile& p) { p.install_flag = InstallFlag::Missing; },
         {"mount-boot", "sem-value", "exists", "/tmp/bootmnt/zImage", "umount-boot"},
         {"mount-boot 0", "sem-value 1", "exists 1", "umount-boot 0"},
         {kFlagOpen},
         ""},
        {"no device node at all",
         [](ApplianceProfile& p) { p.boot.present = false; },
         {"mount-boot", "sem-value"},
         {"mount-boot -1", "sem-value 1"},
         // The errno is the vfat attempt's, which fails before it looks at the device.
         {"boot/boot_lock(): failed to mount boot device /dev/vexaboot2 /tmp/bootmnt (errno:19)"},
         "10"},
        {"a holder killed while it holds the lock gives it back through the kernel",
         same,
         {"killed-holder", "sem-value", "mount-boot", "umount-boot"},
         {"killed-holder 0", "sem-value 1", "mount-boot 0", "umount-boot 0"},
         {},
         // The dead holder's raise stays: the count is the kernel's to mend.
         "110"},
    };
}

TEST(BootLock, Cases)
{
    for (const LockCase& c : lock_cases()) {
        SCOPED_TRACE(c.name);
        ApplianceProfile profile = lock_profile();
        c.change(profile);
        auto appliance = make_appliance(profile);
        ASSERT_NE(appliance, nullptr);
        RunResult r = run_probe(*appliance, c.steps);
        EXPECT_EQ(probe_lines(r), c.expected_lines);
        EXPECT_EQ(messages_without_lines(r), c.expected_messages);
        EXPECT_EQ(r.install_flag_writes, c.install_flag_writes);
        EXPECT_TRUE(r.mounts_left.empty()) << r.describe();
        if (r.boot_semaphore) {
            EXPECT_EQ(*r.boot_semaphore, 1);
        }
    }
}

// A partition a cut left not cleanly unmounted, or with errors, is checked
// before the open mounts it: e2fsck -p, and -fy where that gives up. Its
// damage is made on the image with debugfs before the run.
struct RepairCase {
    const char* name;
    std::function<void(ApplianceProfile&)> change;
    const char* partition;  // "boot" or "factory"
    std::vector<std::string> damage;  // debugfs requests, in order
    std::vector<std::string> expected_messages;
    bool checked;  // e2fsck -fn finds the partition clean after the run
};

std::vector<RepairCase> repair_cases()
{
    auto same = [](ApplianceProfile&) {};
    const std::string head = "boot/partition_repair(): ";
    const std::string boot_check = head + "/dev/vexaboot2 was not unmounted cleanly: checking it before it is mounted";
    return {
        {"left mounted by a cut: e2fsck -p marks it clean",
         same,
         "boot",
         {"ssv state 0"},
         {boot_check, head + "/sbin/e2fsck -p /dev/vexaboot2: exit 1"},
         true},
        {"an image's inode without its name: e2fsck -p gives up, e2fsck -fy repairs",
         same,
         "boot",
         {"unlink /rd.gz", "ssv state 0"},
         {boot_check, head + "/sbin/e2fsck -p /dev/vexaboot2: exit 4", head + "/sbin/e2fsck -fy /dev/vexaboot2: exit 1"},
         true},
        {"errors the kernel recorded",
         same,
         "boot",
         {"ssv state 3"},
         {head + "/dev/vexaboot2 has errors: checking it before it is mounted",
          head + "/sbin/e2fsck -p /dev/vexaboot2: exit 0"},
         true},
        {"the factory partition, before the factory update writes it",
         same,
         "factory",
         {"ssv state 0"},
         {head + "/dev/vexaboot1 was not unmounted cleanly: checking it before it is mounted",
          head + "/sbin/e2fsck -p /dev/vexaboot1: exit 1"},
         true},
        {"an appliance without e2fsck: mounted unchecked, and the log says so",
         [](ApplianceProfile& p) { p.e2fsck = false; },
         "boot",
         {"unlink /rd.gz", "ssv state 0"},
         {head + "/dev/vexaboot2 was not unmounted cleanly; no /sbin/e2fsck to check it: mounted unchecked"},
         false},
    };
}

TEST(BootLock, RepairBeforeMount)
{
    for (const RepairCase& c : repair_cases()) {
        SCOPED_TRACE(c.name);
        ApplianceProfile profile = lock_profile();
        c.change(profile);
        auto appliance = make_appliance(profile);
        ASSERT_NE(appliance, nullptr);
        const bool boot = std::string(c.partition) == "boot";
        const std::string image = boot ? appliance->boot_image() : appliance->factory_image();
        for (const std::string& request : c.damage) {
            CommandResult damaged = run_command({"debugfs", "-w", "-R", request, image});
            ASSERT_TRUE(damaged.ok()) << request << ": " << damaged.describe();
        }
        const std::string mount = boot ? "mount-boot" : "mount-factory";
        const std::string umount = boot ? "umount-boot" : "umount-factory";
        RunResult r = run_probe(*appliance, {mount, umount, "sem-value"});
        EXPECT_EQ(probe_lines(r), (std::vector<std::string>{mount + " 0", umount + " 0", "sem-value 1"}));
        EXPECT_EQ(messages_without_lines(r), c.expected_messages);
        EXPECT_TRUE(r.mounts_left.empty()) << r.describe();
        CommandResult after = run_command({"e2fsck", "-fn", image});
        EXPECT_EQ(WIFEXITED(after.status) && WEXITSTATUS(after.status) == 0, c.checked) << after.out;
    }
}

// Another program holding the lock: the open waits until it is given back.
TEST(BootLock, OpenWaitsForTheHolder)
{
    auto appliance = make_appliance(lock_profile());
    ASSERT_NE(appliance, nullptr);
    RunResult r = run_probe(*appliance, {"mount-boot", "exists", "/tmp/released", "umount-boot"},
                            {hold_boot_semaphore_until_waited("/tmp/released")});
    EXPECT_EQ(probe_lines(r), (std::vector<std::string>{"mount-boot 0", "exists 1", "umount-boot 0"}));
    EXPECT_EQ(r.companion_status, std::vector<int>{0});
    EXPECT_EQ(r.install_flag_writes, "10");
    expect_boot_device_released(r);
}

}  // namespace
