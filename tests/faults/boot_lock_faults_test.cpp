// Failure table of the boot device lock and mount, driven through the probe:
// what an open or a close does when the semaphore, the install count, the
// mount point or the partition fail it, and what each leaves held.
#include "tests/faults/matrix.h"

#include "tests/support/text.h"

#include <cerrno>
#include <sys/syscall.h>

using namespace applsim;

namespace faults {
namespace {

// Both rows that make the install flag unopenable, at the open and at the release, expect this
// exact line.
constexpr const char* kFlagOpen = "boot/boot_lock(): failed to open /proc/sys/kernel/vexa_install_flag";

// No package is needed for the lock. Each row replaces the empty probe script with its own.
Setup lock_setup()
{
    Setup s = probe_setup();
    s.with_package = false;
    s.probe({});
    return s;
}

// The matrix finds the listed probe lines and messages in order among
// others; these rows also say there are no others, and what was written to
// the install count, write by write.
Expect exactly(Expect e, std::string install_writes)
{
    // The counts are taken before `also` is replaced. Any `also` the caller set is discarded.
    size_t lines = e.probe.size();
    size_t messages = e.logged.size();
    e.also = [=](const Appliance&, const RunResult& r, std::vector<std::string>& findings) {
        // The probe prints one line per step, so the line count equals the expected probe lines
        // only when nothing else was printed.
        if (test_support::lines(r.stdout_text).size() != lines) {
            findings.push_back("the probe printed other lines: " + r.stdout_text);
        }
        if (r.syslog_messages().size() != messages) {
            findings.push_back("other messages: " + ::testing::PrintToString(r.syslog_messages()));
        }
        // install_flag_writes records each value written in order. "10" means it was raised to 1
        // and then lowered to 0; "" means it was never written.
        if (r.install_flag_writes != install_writes) {
            findings.push_back("install count writes \"" + r.install_flag_writes + "\", not \"" + install_writes +
                               "\"");
        }
    };
    // Rows that leave the count raised, or the semaphore changed, do not use exactly; they set
    // install_raised or semaphore instead.
    return e;
}

// Opens the boot partition, looks at it, closes it.
const std::vector<std::string> kOpenAndClose = {"mount-boot", "exists", "/tmp/bootmnt/zImage", "umount-boot",
                                                "sem-value"};

std::vector<Row> rows()
{
    // Each row here names the step, the fault, the setup, and the expected probe lines, messages
    // and leftovers.
    return table(
        10, "boot device lock", lock_setup,
        {
            {"semaphore cannot be got (open)", "the appliance's kernel allows no semaphore set",
             [](Setup& s) {
                 s.profile.semaphores_unavailable = true;
                 // sem-value prints "none" here because no semaphore set exists to read.
                 s.probe(kOpenAndClose);
             },
             // Mounted without the lock; the close gives nothing back.
             exactly({.probe = {"mount-boot 0", "exists 1", "umount-boot 0", "sem-value none"},
                      .logged = {"VEXABootSemGet fail\n", "Wait fail"}},
                     "")},
            {"wait on the semaphore fails (open)", "another program removes the semaphore while the open waits",
             [](Setup& s) {
                 s.probe({"mount-boot", "exists", "/tmp/bootmnt/zImage", "umount-boot"});
                 // The companion program removes the semaphore once the open blocks on it, so
                 // semop fails while waiting rather than on entry.
                 s.companion(remove_boot_semaphore_when_waited());
             },
             // EIDRM; mounted without the lock, the close gives nothing back.
             exactly({.probe = {"mount-boot 0", "exists 1", "umount-boot 0"},
                      .logged = {"semop fail semid * errno 43\n", "Wait fail"}},
                     "")},
            {"install flag cannot be opened (open)", "vexa_install_flag is a directory",
             [](Setup& s) {
                 s.profile.install_flag = InstallFlag::Unopenable;
                 // sem-value right after the mount reads 1, which shows the lock was released
                 // before the partition was used.
                 s.probe({"mount-boot", "sem-value", "exists", "/tmp/bootmnt/zImage", "umount-boot"});
             },
             // The lock is given back at once and the partition mounted anyway.
             exactly({.probe = {"mount-boot 0", "sem-value 1", "exists 1", "umount-boot 0"}, .logged = {kFlagOpen}},
                     "")},
            {"install flag cannot be incremented (open)", "vexa_install_flag takes no write (like /dev/full)",
             [](Setup& s) {
                 // The open succeeds for the flag but the increment fails; again no write is
                 // recorded and the lock comes back.
                 s.profile.install_flag = InstallFlag::WriteFails;
                 s.probe({"mount-boot", "sem-value", "exists", "/tmp/bootmnt/zImage", "umount-boot"});
             },
             exactly({.probe = {"mount-boot 0", "sem-value 1", "exists 1", "umount-boot 0"},
                      .logged = {"boot/boot_lock(): failed to inc refcnt on /proc/sys/kernel/vexa_install_flag"}},
                     "")},
            {"mount point cannot be created", "/tmp is a regular file",
             [](Setup& s) { s.probe({"replace", "/tmp", "file", "mount-boot", "sem-value"}); },
             {.probe = {"replace 0", "mount-boot -1", "sem-value 1"},
              .logged = {"boot/boot_lock(): failed to mkdir."}}},
            {"partition busy (first mount attempt)",
             "another program's mount on /tmp/bootmnt, in use (an idle one is a dead writer's and is cleared)",
             [](Setup& s) {
                 // The probe mounts the partition itself and keeps it busy, so mount-boot fails.
                 // idle and raw-umount then clear it. The flag writes "10" show the count was
                 // raised and lowered around the failed attempt.
                 s.probe({"raw-mount", "/dev/vexaboot2", "busy", "/tmp/bootmnt", "mount-boot", "sem-value", "idle",
                          "raw-umount"});
             },
             // No line, and nothing kept: the count is raised and lowered.
             exactly({.probe = {"raw-mount 0", "busy 0", "mount-boot -1", "sem-value 1", "idle 0", "raw-umount 0"}},
                     "10")},
            {"neither ext2 nor vfat mounts", "/dev/vexaboot2 holds no file system",
             [](Setup& s) {
                 // With no file system there can be no files or checksum lists, so both are
                 // cleared to keep the profile consistent.
                 s.profile.boot.format = ImageFormat::Unformatted;
                 s.profile.boot.files.clear();
                 s.profile.boot.checksum_dirs.clear();
                 s.probe({"mount-boot", "sem-value"});
             },
             // ENODEV: this kernel has no vfat, so the second attempt ran.
             exactly({.probe = {"mount-boot -1", "sem-value 1"},
                      .logged = {"boot/boot_lock(): failed to mount boot device /dev/vexaboot2 /tmp/bootmnt (errno:19)"}},
                     "10")},
            {"mounted state cannot be made durable (open)",
             "fsync() of /tmp/bootmnt fails with EIO after the mount (known departure: the mount's mark on the "
             "file system reaches the disk before anything on it changes)",
             [](Setup& s) {
                 s.probe({"mount-boot", "exists", "/tmp/bootmnt/zImage", "umount-boot", "exists",
                          "/tmp/bootmnt/zImage", "sem-value"});
                 // The second exists prints 0, so the close still unmounted after the failed flush
                 // at the open.
                 s.answer(fail_call("fsync mount point", {SYS_fsync}, EIO, 1, "/tmp/bootmnt"));
             },
             // Logged; the partition is used as before there was a flush.
             exactly({.probe = {"mount-boot 0", "exists 1", "umount-boot 0", "exists 0", "sem-value 1"},
                      .logged = {"boot/boot_lock(): failed to sync /tmp/bootmnt (errno:5)"}},
                     "10")},
            {"partition cannot be written out (release)",
             "syncfs() of /tmp/bootmnt fails with EIO before the unmount (known departure: everything on the "
             "partition reaches the disk before the unmount marks it clean)",
             [](Setup& s) {
                 s.probe({"mount-boot", "umount-boot", "exists", "/tmp/bootmnt/zImage", "sem-value"});
                 // A write-out failure is logged with the device and mount point. The probe then
                 // shows the partition unmounted and the semaphore at 1.
                 s.answer(fail_call("syncfs mount point", {SYS_syncfs}, EIO, 1, "/tmp/bootmnt"));
             },
             // Logged; the partition is unmounted and the lock given back all the same.
             exactly({.probe = {"mount-boot 0", "umount-boot 0", "exists 0", "sem-value 1"},
                      .logged = {"boot/boot_lock(): failed to sync /dev/vexaboot2 on /tmp/bootmnt (errno:5)"}},
                     "10")},
            {"kernel without syncfs (release)",
             "syncfs() fails with ENOSYS, as on the kernels before 2.6.39: the whole sync writes the partition out",
             [](Setup& s) {
                 s.probe({"mount-boot", "umount-boot", "exists", "/tmp/bootmnt/zImage", "sem-value"});
                 // ENOSYS is handled without a message: exactly with no logged lines requires an
                 // empty log.
                 s.answer(fail_call("syncfs unknown", {SYS_syncfs}, ENOSYS, 1, "/tmp/bootmnt"));
             },
             exactly({.probe = {"mount-boot 0", "umount-boot 0", "exists 0", "sem-value 1"}}, "10")},
            {"partition busy for a moment (release)",
             "the first umount() of /tmp/bootmnt fails with EBUSY, as when another process looks the mount point "
             "up at that instant (known departure: the close tries again before it gives the lock back)",
             [](Setup& s) {
                 s.probe({"mount-boot", "umount-boot", "exists", "/tmp/bootmnt/zImage", "sem-value"});
                 // Count 1 fails only the first umount. A retry that succeeds leaves nothing held
                 // and logs nothing.
                 s.answer(fail_call("umount busy once", {SYS_umount2}, EBUSY, 1, "/tmp/bootmnt"));
             },
             // Unmounted at the second try: no mount is left without the lock.
             exactly({.probe = {"mount-boot 0", "umount-boot 0", "exists 0", "sem-value 1"}}, "10")},
            {"partition stays busy (release)",
             "every umount() of /tmp/bootmnt fails with EBUSY (known departure: a few tries, then a line; the "
             "close still succeeds and gives the lock back)",
             [](Setup& s) {
                 s.probe({"mount-boot", "umount-boot", "exists", "/tmp/bootmnt/zImage", "sem-value"});
                 // Count 0 fails every umount. The partition stays mounted ("exists 1"), and
                 // foreign_mounts records that this mount is expected to remain.
                 s.answer(fail_call("umount busy", {SYS_umount2}, EBUSY, 0, "/tmp/bootmnt"));
             },
             // The mount the busy partition keeps is the fault's, left for the
             // next open to clear as a dead writer's.
             exactly({.probe = {"mount-boot 0", "umount-boot 0", "exists 1", "sem-value 1"},
                      .logged = {"boot/boot_lock(): failed to unmount /tmp/bootmnt, still busy after 5 tries"},
                      .foreign_mounts = {"/tmp/bootmnt"}},
                     "10")},
            {"install flag cannot be opened (release)",
             "vexa_install_flag becomes a directory while the partition is open",
             [](Setup& s) { s.probe({"mount-boot", "replace", kInstallFlag, "dir", "umount-boot", "sem-value"}); },
             // The count stays raised: the close cannot lower it.
             {.probe = {"mount-boot 0", "replace 0", "umount-boot 0", "sem-value 1"},
              .logged = {kFlagOpen},
              .install_raised = 1}},
            {"install flag cannot be decremented (release)",
             "vexa_install_flag stops taking writes while the partition is open",
             [](Setup& s) { s.probe({"mount-boot", "replace", kInstallFlag, "full", "umount-boot", "sem-value"}); },
             {.probe = {"mount-boot 0", "replace 0", "umount-boot 0", "sem-value 1"},
              .logged = {"boot/boot_lock(): failed to dec refcnt on /proc/sys/kernel/vexa_install_flag"},
              .install_raised = 1}},
            {"semaphore cannot be signalled (release)",
             "another program sets the semaphore to its maximum while the partition is open",
             [](Setup& s) { s.probe({"mount-boot", "sem-set", "32767", "umount-boot", "sem-value"}); },
             // The close still succeeds; the value is the other program's doing.
             {.probe = {"mount-boot 0", "sem-set 0", "umount-boot 0", "sem-value 32767"},
              .logged = {"semop fail semid * errno 34\n", "Signal fail"},
              .semaphore = 32767}},
            {"mounted state cannot be flushed (open)",
             "fsync() of the /dev/vexaboot2 node fails with EIO after the mount point's (known departure: the "
             "partition's device cache is flushed after each ordered step, as no fsync of a file or directory "
             "sends the disk a flush on the appliances' kernels)",
             [](Setup& s) {
                 // This fsync comes after the mount point's. Its failure is logged with the same
                 // text as that fsync's.
                 s.probe({"mount-boot", "exists", "/tmp/bootmnt/zImage", "umount-boot", "sem-value"});
                 s.answer(fail_call("fsync boot device", {SYS_fsync}, EIO, 1, "/dev/vexaboot2"));
             },
             exactly({.probe = {"mount-boot 0", "exists 1", "umount-boot 0", "sem-value 1"},
                      .logged = {"boot/boot_lock(): failed to sync /tmp/bootmnt (errno:5)"}},
                     "10")},
            {"2.6.32: the device takes no SCSI command (open, release)",
             "uname says 2.6.32, whose device fsync sends no cache flush; the SCSI SYNCHRONIZE CACHE (SG_IO) sent "
             "to /dev/vexaboot2 instead is refused with ENOTTY, as a loop, virtio or MMC device refuses it (known "
             "departure: nothing more can carry a flush there)",
             [](Setup& s) {
                 s.probe({"mount-boot", "exists", "/tmp/bootmnt/zImage", "umount-boot", "sem-value"});
                 // Reporting 2.6.32 sends the flush down the SG_IO path, so the fault is armed on
                 // ioctl rather than fsync.
                 s.answer(uname_release("2.6.32"));
                 // Count 0 refuses every SG_IO, at the open and at the release. ENOTTY is passed
                 // over without a message.
                 s.answer(fail_call("SG_IO boot device", {SYS_ioctl}, ENOTTY, 0, "/dev/vexaboot2"));
             },
             exactly({.probe = {"mount-boot 0", "exists 1", "umount-boot 0", "sem-value 1"}}, "10")},
            {"2.6.32: the disk fails the cache flush (open)",
             "uname says 2.6.32; the SCSI SYNCHRONIZE CACHE (SG_IO) sent to /dev/vexaboot2 after the mount fails "
             "with EIO (known departure: a flush the disk failed is a failed fsync)",
             [](Setup& s) {
                 s.probe({"mount-boot", "exists", "/tmp/bootmnt/zImage", "umount-boot", "sem-value"});
                 s.answer(uname_release("2.6.32"));
                 // Count 1 fails only the SG_IO after the mount, so the release's flush goes
                 // through.
                 s.answer(fail_call("SG_IO boot device", {SYS_ioctl}, EIO, 1, "/dev/vexaboot2"));
             },
             exactly({.probe = {"mount-boot 0", "exists 1", "umount-boot 0", "sem-value 1"},
                      .logged = {"boot/boot_lock(): failed to sync /tmp/bootmnt (errno:5)"}},
                     "10")},
            {"partition cannot be flushed (release)",
             "the second fsync() of the /dev/vexaboot2 node (after the write-out before the unmount) fails with "
             "EIO (known departure: the device cache is flushed before the unmount marks the partition clean)",
             [](Setup& s) {
                 s.probe({"mount-boot", "umount-boot", "exists", "/tmp/bootmnt/zImage", "sem-value"});
                 // Count 2 skips the device fsync at the open and fails the one before the
                 // unmount.
                 s.answer(fail_call("fsync boot device", {SYS_fsync}, EIO, 2, "/dev/vexaboot2"));
             },
             exactly({.probe = {"mount-boot 0", "umount-boot 0", "exists 0", "sem-value 1"},
                      .logged = {"boot/boot_lock(): failed to sync /dev/vexaboot2 on /tmp/bootmnt (errno:5)"}},
                     "10")},
        });
}

}  // namespace

// Registers the rows as the BootLockFaults suite.
FAULT_TABLE(BootLockFaults, rows);

}  // namespace faults
