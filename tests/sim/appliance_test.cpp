// Self-tests of the appliance simulator: what a program inside the appliance
// sees, how a run is captured, and that the host is left as it was.
#include "appliance_test_support.h"
#include "sim/appliance/appliance.h"
#include "sim/host/host_files.h"
#include "sim/appliance/host_sweep.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <syslog.h>
#include <sys/utsname.h>

using namespace applsim;
using appliance_test::lines;
using appliance_test::make_appliance;
using appliance_test::shell;

namespace {

// Every test's appliance is checked for leftovers on the host after each run
// and once more when it is gone.
class ApplianceTest : public ::testing::Test {
protected:
    void SetUp() override { semaphore_before_ = appliance_test::host_has_boot_semaphore(); }

    Appliance& build(const ApplianceProfile& profile)
    {
        appliance_ = make_appliance(profile);
        if (appliance_ == nullptr) {
            throw std::runtime_error("no appliance");
        }
        scratch_ = appliance_->scratch_dir();
        return *appliance_;
    }

    RunResult run(const RunRequest& request)
    {
        RunResult result = appliance_->run(request);
        EXPECT_EQ(appliance_test::host_leftovers(scratch_), std::vector<std::string>{});
        return result;
    }

    void TearDown() override
    {
        appliance_.reset();
        if (!scratch_.empty()) {
            EXPECT_FALSE(path_exists(scratch_)) << scratch_;
            EXPECT_EQ(appliance_test::host_leftovers(scratch_), std::vector<std::string>{});
        }
        if (!semaphore_before_) {
            EXPECT_FALSE(appliance_test::host_has_boot_semaphore());
        }
    }

    std::unique_ptr<Appliance> appliance_;
    std::string scratch_;
    bool semaphore_before_ = false;
};

TEST_F(ApplianceTest, ChrootSeesDevicesKernelFilesAndMountTable)
{
    ApplianceProfile profile = sample_profile();
    profile.volumes.push_back({"/volumeUSB1/usbshare", 4096, false, "/dev/sdq1"});
    profile.volumes.push_back({"/volume2", 0, true, ""});
    Appliance& appliance = build(profile);
    RunResult r = run(shell(
        "for n in null zero urandom vexaboot2 vexaboot1 md0 log; do stat -c '%n %F' /dev/$n; done;"
        "cat /proc/mounts; echo pid=$$; ls /proc | grep -c '^[0-9]';"
        "cat /proc/sys/kernel/vexa_hw_version /sys/class/dmi/id/product_name;"
        "/bin/get_key_value /etc.defaults/vexainfo.conf unique;"
        "test -d /initrd && echo initrd;"
        "touch /volume2/x 2>/dev/null || echo volume2 read-only;"
        "echo host > /proc/sys/vm/drop_caches 2>/dev/null || echo host sysctl read-only"));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    const std::string& out = r.stdout_text;
    for (const char* expected : {
             "/dev/null character special file\n", "/dev/urandom character special file\n",
             "/dev/vexaboot2 block special file\n", "/dev/vexaboot1 block special file\n",
             "/dev/md0 block special file\n", "/dev/log socket\n",
             "overlay /usr overlay rw", "proc /proc proc rw", "tmpfs /proc/sys/kernel tmpfs rw",
             " /volume1 ext4 rw", "/dev/sdq1 /volumeUSB1/usbshare ext4 rw", " /volume2 ext4 ro",
             // the shell is the namespace's second process; init, the shell and
             // the pipeline's two programs are all there is
             "pid=2\n4\n",
             "VS2000\nVS2000\n", "vexacorp_x86_vs2000\n", "initrd\n", "volume2 read-only\n",
             "host sysctl read-only\n"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << "missing: " << expected << "\n" << out;
    }
    // Nothing of the host's own mount table shows through.
    EXPECT_EQ(out.find(" / ext4"), std::string::npos) << out;
    EXPECT_EQ(out.find("/sys/fs/cgroup"), std::string::npos) << out;
    EXPECT_FALSE(path_exists(appliance.root() + "/dev/vexaboot2"));  // /dev lives in the namespace only
}

TEST_F(ApplianceTest, BootPartitionsMountFromInsideAndKeepWhatWasWritten)
{
    Appliance& appliance = build(sample_profile());
    RunResult r = run(shell(
        "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/vexaboot2 /tmp/bootmnt && ls /tmp/bootmnt &&"
        " echo new-kernel > /tmp/bootmnt/zImage && umount /tmp/bootmnt &&"
        " mount -t ext2 /dev/vexaboot1 /tmp/bootmnt && cat /tmp/bootmnt/GRUB_VER &&"
        " rm /tmp/bootmnt/boot/grub/stage2 && umount /tmp/bootmnt &&"
        " mount /dev/md0 /tmpRoot 2>/dev/null || (mkdir /tmpRoot && mount /dev/md0 /tmpRoot) &&"
        " cat /tmpRoot/etc.defaults/VERSION | head -1 && umount /tmpRoot"));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_NE(r.stdout_text.find("checksum.vexa\ngrub_cksum.vexa\nlost+found\nrd.gz\nvendor\nzImage\n"),
              std::string::npos)
        << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("GRUB_VERSION=\"1\"\nmajorversion=\"5\"\n"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.mounts_left, std::vector<std::string>{});
    EXPECT_EQ(appliance.boot_file("/zImage"), "new-kernel\n");
    EXPECT_EQ(appliance.factory_file("/boot/grub/stage2"), std::nullopt);
    std::optional<ImageTree> factory = appliance.factory_tree();
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->count("/boot/grub/"), 1u);
    EXPECT_EQ(factory->count("/boot/grub/grub.conf"), 1u);
    EXPECT_EQ(factory->count("/boot/grub/stage2"), 0u);

    // A mount the program leaves behind is reported with its device, and
    // still goes with the run.
    r = run(shell("mount -t ext2 /dev/vexaboot1 /tmp/bootmnt"));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(r.mounts_left, std::vector<std::string>{"/tmp/bootmnt"});
    EXPECT_EQ(r.mounts_left_devices, std::vector<std::string>{"/dev/vexaboot1"});
    // Such a mount, made again before the next program starts, is in its
    // way and is not counted as the program's.
    RunRequest blocked = shell("ls /tmp/bootmnt/boot/grub && mount -t ext2 /dev/vexaboot1 /tmp/bootmnt");
    blocked.companions.push_back(leftover_mount("/dev/vexaboot1"));
    r = run(blocked);
    EXPECT_TRUE(r.exited(32)) << r.describe();
    EXPECT_NE(r.stdout_text.find("grub.conf"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.mounts_left, std::vector<std::string>{});
    // This kernel has no vfat driver, so a vfat attempt can only fail.
    if (!kernel_has_filesystem("vfat")) {
        r = run(shell("mount -t vfat /dev/vexaboot2 /tmp/bootmnt"));
        EXPECT_TRUE(r.exited(32)) << r.describe();
    }
}

// A leftover of an older system sits on the partition without a line in its list.
TEST_F(ApplianceTest, UnlistedPartitionFilesHaveNoChecksumLine)
{
    ApplianceProfile profile = sample_profile();
    profile.boot.files.push_back({"/i211Tools.tgz", "old tools", 0644});
    profile.boot.unlisted = {"/i211Tools.tgz"};
    Appliance& appliance = build(profile);
    EXPECT_EQ(appliance.boot_file("/i211Tools.tgz"), "old tools");
    std::string list = appliance.boot_file("/checksum.vexa").value_or("");
    EXPECT_NE(list.find(" zImage "), std::string::npos) << list;
    EXPECT_EQ(list.find("i211Tools.tgz"), std::string::npos) << list;
}

TEST_F(ApplianceTest, SemaphoresArePrivateToTheRun)
{
    Appliance& appliance = build(sample_profile());
    RunRequest request = shell(std::string(kCompanionPath) + " sem-value");
    // Held past the program's end, however slowly a loaded machine starts
    // it: the end of the run takes the holder down.
    request.companions.push_back(hold_boot_semaphore(60000));
    RunResult r = run(request);
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(r.stdout_text, "0\n");  // held by the companion while the program ran
    EXPECT_EQ(r.boot_semaphore, 1);   // and given back (or undone) by the end
    EXPECT_EQ(r.companion_status.size(), 1u);

    // The next run starts with no semaphore at all.
    r = run(shell(std::string(kCompanionPath) + " sem-value"));
    EXPECT_EQ(r.stdout_text, "none\n");
    EXPECT_EQ(r.boot_semaphore, std::nullopt);
    (void)appliance;
}

// An older kernel answers the shipped program only: the program under test
// reads the older release from uname, while a tool it starts (here uname
// started by the shell under test) works on this machine's kernel, as the
// appliance's own tools work on the appliance's.
TEST_F(ApplianceTest, OlderKernelAnswersTheShippedProgramOnly)
{
    build(sample_profile());
    struct utsname host {};
    ASSERT_EQ(uname(&host), 0);
    struct Case {
        const char* what;
        RunRequest request;
        std::string release;
    };
    RunRequest direct;
    direct.program = "/bin/uname";
    direct.args = {"-r"};
    direct.timeout_ms = 20000;
    const Case cases[] = {
        {"uname under test", direct, "3.10.35"},
        {"uname started by the shell under test", shell("uname -r"), host.release},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRequest request = c.request;
        request.older_kernel = KernelVersion {3, 10, 35};

        RunResult r = run(request);

        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(r.stdout_text, c.release + "\n");
    }
}

// The refusals the older-kernel rows rest on: fstat's AT_EMPTY_PATH refused
// before 2.6.39 (the way around in lib/fstat_old_kernels.cpp is proven only
// where it is) and getrandom missing before 3.17, for the program under test.
TEST_F(ApplianceTest, OlderKernelRefusesTheCallsItDoesNotHave)
{
    build(sample_profile());
    // One supervisor answers for the kernel and for the run's own rules: a
    // fault the run names comes before the kernel's answer, and the
    // kernel's other answers stay.
    const SyscallRule fault = fail_call("fault", stat_calls(), ENOSYS, 0);
    struct Case {
        std::optional<KernelVersion> kernel;
        std::vector<SyscallRule> rules;
        const char* answers;
    } cases[] = {
        {KernelVersion {2, 6, 32}, {}, "fstatat-empty-path=EINVAL getrandom=ENOSYS\n"},
        {KernelVersion {2, 6, 39}, {}, "fstatat-empty-path=0 getrandom=ENOSYS\n"},
        {KernelVersion {3, 17, 0}, {}, "fstatat-empty-path=0 getrandom=0\n"},
        {std::nullopt, {}, "fstatat-empty-path=0 getrandom=0\n"},
        {KernelVersion {2, 6, 32}, {fault}, "fstatat-empty-path=ENOSYS getrandom=ENOSYS\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.kernel ? c.kernel->text() : "this machine's") + (c.rules.empty() ? "" : " and a fault"));
        RunRequest request;
        request.program = kCompanionPath;
        request.args = {"young-calls"};
        request.timeout_ms = 20000;
        request.older_kernel = c.kernel;
        request.syscall_rules = c.rules;

        RunResult r = run(request);

        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(r.stdout_text, c.answers);
    }
}

TEST_F(ApplianceTest, SyslogLinesAreCapturedInOrder)
{
    build(sample_profile());
    std::string script = std::string(kCompanionPath) + " syslog 3";
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
        sent.push_back("line " + std::to_string(i) + " of the run");
        script += " '" + sent.back() + "'";
    }
    script += "; " + std::string(kCompanionPath) + " syslog 6 'last: with \"quotes\" and %s\nand a newline'";
    RunResult r = run(shell(script));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    ASSERT_EQ(r.syslog.size(), sent.size() + 1);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(r.syslog[i].message, sent[i]);
        EXPECT_EQ(r.syslog[i].priority, LOG_USER | LOG_ERR);
        EXPECT_EQ(r.syslog[i].tag, "companion");
    }
    EXPECT_EQ(r.syslog.back().message, "last: with \"quotes\" and %s\nand a newline");
    EXPECT_EQ(r.syslog.back().severity(), LOG_INFO);
}

TEST_F(ApplianceTest, TimedOutRunIsKilledWithEverythingItStarted)
{
    Appliance& appliance = build(sample_profile());
    // The timeout begins once everything is in place, however slow the
    // machine: a background child, a mount, a working directory in it.
    RunRequest request = shell(
        "sleep 600 & mkdir -p /tmp/bootmnt && mount -t ext2 /dev/vexaboot2 /tmp/bootmnt &&"
        " cd /tmp/bootmnt && echo started && touch /tmp/started && exec sleep 600");
    request.timeout_once_exists = RunRequest::TimeoutOnceExists{"/tmp/started", 300};
    request.companions.push_back(hold_boot_semaphore(600000));
    RunResult r = run(request);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_EQ(r.stdout_text, "started\n");
    EXPECT_EQ(r.companion_status.size(), 1u);
    // The run's fixture checks that no loop, mount or process is left; the
    // appliance is still usable for the next run.
    r = run(shell("echo again"));
    EXPECT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(r.stdout_text, "again\n");
    (void)appliance;
}

TEST_F(ApplianceTest, FreeSpaceOfAnImageVolumeIsSetToTheKiB)
{
    ApplianceProfile profile = sample_profile();
    profile.volumes[0].image_kib = 32768;
    Appliance& appliance = build(profile);
    ASSERT_TRUE(appliance.write_file("/volume1/upd@te/VERSION", "majorversion=\"6\"\n"));
    for (uint64_t kib : {uint64_t{0}, uint64_t{1}, uint64_t{4097}, uint64_t{20000}, uint64_t{3}}) {
        RunRequest request = shell("stat -f -c '%a %S' /volume1; cat /volume1/upd@te/VERSION");
        request.free_kib["/volume1"] = kib;
        RunResult r = run(request);
        ASSERT_TRUE(r.exited(0)) << r.describe();
        std::vector<std::string> out = lines(r.stdout_text);
        ASSERT_EQ(out.size(), 2u) << r.stdout_text;
        unsigned long long blocks = 0, block_size = 0;
        ASSERT_EQ(sscanf(out[0].c_str(), "%llu %llu", &blocks, &block_size), 2);
        EXPECT_EQ(blocks * block_size, kib * 1024) << "asked " << kib << " KiB";
        EXPECT_EQ(out[1], "majorversion=\"6\"");
    }
    RunRequest too_much = shell("true");
    too_much.free_kib["/volume1"] = 40000;
    RunResult r = run(too_much);
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.setup_error.find("KiB asked"), std::string::npos) << r.setup_error;
}

TEST_F(ApplianceTest, ImageVolumeFilesGoInBeforeARunAndReadBackAfter)
{
    ApplianceProfile profile = sample_profile();
    profile.volumes[0].image_kib = 16384;
    Appliance& appliance = build(profile);
    ASSERT_TRUE(appliance.write_file("/volume1/upd@te/first", "before sealing\n"));
    RunResult r = run(shell("cat /volume1/upd@te/first; echo made > /volume1/made"));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(r.stdout_text, "before sealing\n");
    EXPECT_EQ(appliance.read_file("/volume1/made"), "made\n");
    EXPECT_TRUE(appliance.exists("/volume1/upd@te"));
    EXPECT_FALSE(appliance.exists("/volume1/nothing"));
    EXPECT_EQ(appliance.host_path("/volume1/made"), "");  // it lives in the image now
    std::optional<std::vector<ImageEntry>> entries = appliance.list_volume_dir("/volume1");
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (const ImageEntry& entry : *entries) {
        std::string name = entry.name;
        if (S_ISDIR(entry.mode)) {
            name += '/';
        } else {
            name += ':';
            name += std::to_string(entry.size);
        }
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"lost+found/", "made:5", "upd@te/"}));

    // Written after sealing: copied in when the next run starts.
    ASSERT_TRUE(appliance.write_file("/volume1/upd@te/second", "after sealing\n", 0600));
    r = run(shell("cat /volume1/upd@te/second; stat -c %a /volume1/upd@te/second"));
    EXPECT_EQ(r.stdout_text, "after sealing\n600\n") << r.describe();
}

TEST_F(ApplianceTest, InstallFlagKinds)
{
    struct Case {
        InstallFlag kind;
        std::string expected_out;
        std::string expected_writes;
    };
    const std::vector<Case> cases = {
        {InstallFlag::Counter, "", "10"},
        {InstallFlag::Unopenable, "open failed\nopen failed\n", ""},
        {InstallFlag::WriteFails, "write failed\nwrite failed\n", ""},
        {InstallFlag::Missing, "open failed\nopen failed\n", ""},
    };
    for (const Case& c : cases) {
        ApplianceProfile profile = sample_profile();
        profile.install_flag = c.kind;
        build(profile);
        // Opened read-write without creating, as the boot library does.
        RunResult r = run(shell(
            "f=/proc/sys/kernel/vexa_install_flag;"
            "for v in 1 0; do if [ -e $f ] && [ ! -d $f ]; then"
            " (printf $v 1<>$f) 2>/dev/null || echo write failed; else echo open failed; fi; done"));
        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(r.stdout_text, c.expected_out);
        EXPECT_EQ(r.install_flag_writes, c.expected_writes);
    }
}

TEST_F(ApplianceTest, StandinsAndWrappedToolsAreInstalledAndRecorded)
{
    ApplianceProfile profile = sample_profile();
    profile.wrapped_tools = {"/bin/cp"};
    profile.vexapkg = true;
    Appliance& appliance = build(profile);
    StandinBehaviour failing_second;
    failing_second.fail_on_call = 2;
    failing_second.fail_exit_code = 9;
    ASSERT_TRUE(appliance.configure("cp", failing_second));
    RunResult r = run(shell(
        "cd /tmp && cksum -o 3 /etc/passwd >/dev/null && cp /etc/passwd one && echo first copied;"
        "cp /etc/passwd two; echo second $?; rm /usr/vexa/bin/vexapkg"));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(r.stdout_text, "first copied\nsecond 9\n");
    ASSERT_EQ(r.calls["cksum"].size(), 1u);
    EXPECT_EQ(r.calls["cksum"][0].argv, (std::vector<std::string>{"cksum", "-o", "3", "/etc/passwd"}));
    ASSERT_EQ(r.calls["cp"].size(), 2u);
    EXPECT_EQ(r.calls["cp"][0].cwd, "/tmp");
    // The order across the tools, each call with the shell that started it.
    ASSERT_EQ(r.call_order.size(), 3u);
    EXPECT_EQ(r.call_order[0].tool, "cksum");
    EXPECT_EQ(r.call_order[2].tool, "cp");
    EXPECT_EQ(r.call_order[2].call.argv, r.calls["cp"][1].argv);
    EXPECT_EQ(r.call_order[0].parent_pid, r.call_order[1].parent_pid);
    EXPECT_EQ(appliance.read_file("/tmp/one"), appliance.read_file("/etc/passwd"));
    EXPECT_FALSE(appliance.exists("/tmp/two"));
    // Deleted inside the appliance: gone there, untouched on the host.
    EXPECT_FALSE(appliance.exists("/usr/vexa/bin/vexapkg"));
    EXPECT_TRUE(appliance.exists("/bin/get_key_value"));
    EXPECT_TRUE(appliance.exists("/usr/bin/xz"));  // the host's, through the overlay
    // Each run's records are its own.
    r = run(shell("true"));
    EXPECT_TRUE(r.calls.empty());
}

// Each record is written once the poller has shown the one before, so the
// poller sees every one (a poller that misses a record hangs the run into
// its timeout instead of passing).
TEST_F(ApplianceTest, CompanionPollsTheProgressFileLikeTheInterface)
{
    Appliance& appliance = build(sample_profile());
    RunRequest request = shell(
        "for r in 'A:0:      ' 'A:10:      ' 'P:0:      ' 'P:40:      ' 'R:0:      '; do"
        " printf \"$r\" | flock /tmp/update.progress dd of=/tmp/update.progress conv=notrunc 2>/dev/null;"
        " until [ \"$(tail -n 1 /tmp/ui.log)\" = \"${r%:*}\" ]; do sleep 0.001; done; done");
    request.companions.push_back(poll_progress("/tmp/ui.log"));
    RunResult r = run(request);
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(appliance.read_file("/tmp/ui.log"), "A:0\nA:10\nP:0\nP:40\nR:0\n");
    EXPECT_EQ(r.progress, "R:0:       ");  // the longer "A:10" record's last space stays
}

// The run's progress trace keeps every write of the progress file, by any
// process, in order: records written back to back, each overwriting the
// one before, that no poller could all see.
TEST_F(ApplianceTest, ProgressTraceKeepsEveryWrite)
{
    build(sample_profile());
    RunRequest request = shell(
        "for r in 'A:0:      ' 'A:10:      ' 'C:70:      ' 'R:0:      '; do"
        " printf \"$r\" | dd of=/tmp/update.progress conv=notrunc 2>/dev/null; done;"
        " printf 'not this file' > /tmp/other");
    request.trace_progress = true;
    RunResult r = run(request);
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(r.progress_writes,
              (std::vector<std::string>{"A:0:      ", "A:10:      ", "C:70:      ", "R:0:      "}));
    EXPECT_EQ(r.progress, "R:0:       ");
    // Without the request there is no trace.
    request.trace_progress = false;
    r = run(request);
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(r.progress_writes, std::vector<std::string>{});
}

// A forked copy of a program (here a subshell of sh) is signalled once the
// file it makes exists; the program itself and what the copy started are not.
TEST_F(ApplianceTest, CompanionSignalsTheForkedCopyOfAProgram)
{
    build(sample_profile());
    RunRequest request = shell("(touch /tmp/go; sleep 30; true); echo copy $?");
    request.companions.push_back(signal_forked_copy("sh", SIGKILL, "/tmp/go"));
    RunResult r = run(request);
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(r.stdout_text, "copy 137\n");
    ASSERT_EQ(r.companion_status.size(), 1u);
    EXPECT_TRUE(WIFEXITED(r.companion_status[0]) && WEXITSTATUS(r.companion_status[0]) == 0);
}

// What the program leaves running when it ends is reported by name and pid;
// what the companions started is theirs, not the program's.
TEST_F(ApplianceTest, ProcessesTheProgramLeavesAreReported)
{
    build(sample_profile());
    RunResult r = run(shell("sleep 30 & echo $!; sleep 31 & echo $!"));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    // By pid: a child may not have become "sleep" yet when the shell ends.
    std::vector<std::string> pids;
    for (const std::string& process : r.procs_left) {
        pids.push_back(process.substr(process.find(' ') + 1));
    }
    EXPECT_EQ(pids, lines(r.stdout_text)) << testing::PrintToString(r.procs_left);

    RunRequest waited = shell("sleep 0.2 & wait");
    waited.companions.push_back(hold_boot_semaphore(60000));
    r = run(waited);
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(r.procs_left, std::vector<std::string>{});
}

// Faults a run can start with: SIGCHLD ignored from its parent, a /dev node
// that is no block device, a /dev that takes no new node, a file another
// program keeps locked.
TEST_F(ApplianceTest, InjectedStartingConditions)
{
    ApplianceProfile profile = sample_profile();
    profile.disks.clear();
    profile.null_nodes = {"/dev/md0"};
    profile.dev_read_only = true;
    build(profile);
    RunRequest request = shell(
        "stat -c %F /dev/md0; mknod /dev/mem c 1 1 || echo no node; flock -n /tmp/held true || echo held");
    request.companions.push_back(hold_file_lock("/tmp/held"));
    RunResult r = run(request);
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(lines(r.stdout_text), (std::vector<std::string>{"character special file", "no node", "held"}));
    EXPECT_NE(r.stderr_text.find("Read-only file system"), std::string::npos) << r.stderr_text;

    // The program itself (a shell would set SIGCHLD back for its children).
    // SIGCHLD is signal 17: bit 16 of the mask.
    for (bool ignored : {true, false}) {
        RunRequest status;
        status.program = "/usr/bin/grep";
        status.args = {"SigIgn", "/proc/self/status"};
        status.sigchld_ignored = ignored;
        r = run(status);
        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(r.stdout_text, std::string("SigIgn:\t00000000000") + (ignored ? "1" : "0") + "0000\n");
    }
}

// The peak resident memory of the program itself, without what its children
// used (dd's 64 MiB buffer here).
TEST_F(ApplianceTest, PeakMemoryOfTheProgramLeavesItsChildrenOut)
{
    Appliance& appliance = build(sample_profile());
    RunRequest request = with_peak_memory(
        shell("dd if=/dev/zero of=/dev/null bs=64M count=1 2>/dev/null; exit 3"), "/tmp/peak");
    RunResult r = run(request);
    ASSERT_TRUE(r.exited(3)) << r.describe();
    unsigned long kib = 0;
    std::string peak = appliance.read_file("/tmp/peak").value_or("");
    ASSERT_EQ(sscanf(peak.c_str(), "VmHWM: %lu kB", &kib), 1) << peak;
    EXPECT_GT(kib, 0u);
    EXPECT_LT(kib, 16384u);
}

// Sanitizer reports: with APPLSIM_SANITIZER_REPORTS set, programs are told
// where to write them (without the leak check under a tracer), and what a
// run wrote there comes back with the run and lands in that host directory.
TEST_F(ApplianceTest, SanitizerReportsComeBackWithTheRunWhenCollected)
{
    build(sample_profile());
    const char* const before = getenv("APPLSIM_SANITIZER_REPORTS");
    const std::string saved = before != nullptr ? before : "";
    const char* const echo_settings = "echo \"${ASAN_OPTIONS-none}\"; echo \"${UBSAN_OPTIONS-none}\"";
    unsetenv("APPLSIM_SANITIZER_REPORTS");
    RunResult uncollected = run(shell(echo_settings));

    test_support::ScratchDir host;
    setenv("APPLSIM_SANITIZER_REPORTS", (host / "reports").c_str(), 1);
    const std::string report = "==7==ERROR: AddressSanitizer: heap-use-after-free\n";
    RunResult r = run(shell(std::string(echo_settings) + "; printf '" + report + "' > /.sim/sanitizer/report.7"));
    RunResult quiet = run(shell("true"));
    RunResult traced = run(with_syscall_trace(shell(echo_settings), "/tmp/trace"));
    before != nullptr ? setenv("APPLSIM_SANITIZER_REPORTS", saved.c_str(), 1)
                      : unsetenv("APPLSIM_SANITIZER_REPORTS");

    ASSERT_TRUE(uncollected.exited(0)) << uncollected.describe();
    EXPECT_EQ(lines(uncollected.stdout_text), (std::vector<std::string>{"none", "none"}));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(lines(r.stdout_text), (std::vector<std::string>{
                                        "log_path=/.sim/sanitizer/report:detect_leaks=1",
                                        "log_path=/.sim/sanitizer/report:print_stacktrace=1"}));
    EXPECT_EQ(r.sanitizer_reports, std::vector<std::string>{report});
    EXPECT_NE(r.describe().find("AddressSanitizer: heap-use-after-free"), std::string::npos);
    ASSERT_TRUE(quiet.exited(0)) << quiet.describe();
    EXPECT_EQ(quiet.sanitizer_reports, std::vector<std::string>{});
    ASSERT_TRUE(traced.exited(0)) << traced.describe();
    EXPECT_EQ(lines(traced.stdout_text).at(0), "log_path=/.sim/sanitizer/report:detect_leaks=0");

    std::vector<std::string> kept = directory_names(host / "reports");
    ASSERT_EQ(kept.size(), 1u) << testing::PrintToString(kept);
    EXPECT_NE(kept[0].find("-report.7"), std::string::npos) << kept[0];
    EXPECT_EQ(read_file(host / "reports" + "/" + kept[0]), report);
}

// The test binary killed in the middle of a run: the parent-death signals
// take the run down, the loop devices detach themselves, and the next sweep
// removes the scratch area that stayed behind.
TEST(ApplianceCrash, KilledOwnerLeavesOnlyAScratchAreaThatTheSweepRemoves)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        close(pipe_fds[0]);
        std::string error;
        std::unique_ptr<Appliance> appliance = Appliance::create(sample_profile(), &error);
        if (appliance == nullptr) {
            _exit(1);
        }
        std::string scratch = appliance->scratch_dir() + "\n";
        if (write(pipe_fds[1], scratch.data(), scratch.size()) < 0) {
            _exit(1);
        }
        appliance->run(shell("mount -t ext2 /dev/vexaboot2 /tmp/bootmnt; echo started; exec sleep 600", 600000));
        _exit(0);
    }
    close(pipe_fds[1]);
    char buffer[256] = {};
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer - 1);
    close(pipe_fds[0]);
    ASSERT_GT(n, 1);
    std::string scratch(buffer, static_cast<size_t>(n - 1));
    // Bounded polls for states: the deadlines are only for a run that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(scratch + "/run/stdout").value_or("") != "started\n" &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(10000);
    }
    ASSERT_EQ(read_file(scratch + "/run/stdout"), "started\n");
    ASSERT_EQ(kill(owner, SIGKILL), 0);
    ASSERT_EQ(waitpid(owner, nullptr, 0), owner);

    std::vector<std::string> left = appliance_test::host_leftovers(scratch);
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!left.empty() && std::chrono::steady_clock::now() < gone_by) {
        usleep(10000);
        left = appliance_test::host_leftovers(scratch);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    // Another test program running beside this one sweeps at its own start
    // and may take the stale area first; either way it must go.
    bool there_before = is_directory(scratch);
    SweepReport report = sweep_stale_runs();
    bool swept_here = std::find(report.removed_areas.begin(), report.removed_areas.end(), scratch) !=
                      report.removed_areas.end();
    EXPECT_EQ(swept_here, there_before);
    EXPECT_FALSE(path_exists(scratch));

    std::unique_ptr<Appliance> live = make_appliance(sample_profile());  // a live area is never swept
    ASSERT_NE(live, nullptr);
    sweep_stale_runs();
    EXPECT_TRUE(is_directory(live->scratch_dir()));
}

}  // namespace
