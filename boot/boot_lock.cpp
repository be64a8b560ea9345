#include "boot/boot_lock.h"

#include <cerrno>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "boot/partition_repair.h"
#include "boot/platform.h"
#include "lib/durable_file.h"
#include "lib/ext2_superblock.h"
#include "lib/raii.h"
#include "lib/scratch_file.h"

// Lines with a "%s(%d)" head name this source as the other writers of the
// boot device know it, so that their logs read alike.
#define BOOT_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, "boot/boot_lock", __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// What this process has taken while a partition is open, so that a release
// gives back exactly that and nothing more. The library runs in
// single-threaded callers; one record per process is enough.
struct BootHold {
    bool semaphore = false;     // we decremented the semaphore
    bool install_flag = false;  // we raised the kernel's install count
};

BootHold g_hold;

// One operation on semaphore 0, always with SEM_UNDO so the kernel gives the
// count back should this process die while it holds the lock. A wait that a
// signal interrupts is no failure: it is simply waited for again.
int semaphore_op(int semid, short delta)
{
    struct sembuf op = {0, delta, SEM_UNDO};
    int result;
    do {
        result = semop(semid, &op, 1);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Writes the single character that raises ("1") or lowers ("0") the
// kernel's install count. False with the failing step logged.
bool write_install_flag(char value)
{
    unique_fd fd(open(BOOT_INSTALL_FLAG_PATH, O_RDWR | O_CLOEXEC));
    if (!fd) {
        BOOT_LOG("failed to open %s", BOOT_INSTALL_FLAG_PATH);
        return false;
    }
    if (write(fd.get(), &value, 1) != 1) {
        if (value == '1') {
            BOOT_LOG("failed to inc refcnt on %s", BOOT_INSTALL_FLAG_PATH);
        } else {
            BOOT_LOG("failed to dec refcnt on %s", BOOT_INSTALL_FLAG_PATH);
        }
        return false;
    }
    return true;
}

// Waits for the boot device lock. Without it the partition is still
// mounted: an update must not hang on a lock it cannot even reach.
void take_lock()
{
    int semid = -1;
    if (!VEXABootSemGet(&semid)) {
        syslog(LOG_ERR, "VEXABootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return;
    }
    if (semaphore_op(semid, -1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, errno);
        syslog(LOG_ERR, "Wait fail");
        return;
    }
    g_hold.semaphore = true;
}

// Tells the kernel an install is under way. When that cannot be said the
// lock is given back at once: holding it would keep the other writers out
// while the kernel believes nobody is writing.
void raise_install_flag()
{
    if (!g_hold.semaphore || !VEXAPlatformIsX86()) {
        return;
    }
    if (write_install_flag('1')) {
        g_hold.install_flag = true;
        return;
    }
    VEXABootSemSignal();
    g_hold.semaphore = false;
}

bool mount_as(const char* device, const char* type)
{
    return mount(device, BOOT_MOUNT_POINT, type, MS_SILENT, nullptr) == 0;
}

// Everything the mount point's safety rests on: "/tmp" is root's, and
// either sticky or writable by nobody else, so no other user can rename,
// remove or replace a name of ours there (in a sticky one they can only put
// new names beside it). Without that, nothing made at the mount point's
// name would stay ours until the mount.
bool tmp_keeps_our_names()
{
    struct stat st {};
    if (stat("/tmp", &st) != 0) {
        BOOT_LOG("cannot examine /tmp (errno:%d)", errno);
        return false;
    }
    if (S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)) {
        return true;
    }
    // Every boot device writer is refused until this is mended; say how.
    if (!S_ISDIR(st.st_mode)) {
        BOOT_LOG("/tmp is not a directory: %s cannot be made", BOOT_MOUNT_POINT);
    } else {
        BOOT_LOG("/tmp (mode %04o, owner %u) lets other users replace %s: make it root's directory with the "
                 "sticky bit (chown root /tmp; chmod +t /tmp)",
                 static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid), BOOT_MOUNT_POINT);
    }
    return false;
}

// mount(2) follows a symbolic link at the mount point, and "/tmp" is open
// to every user: only a real directory of root's is mounted on.
bool mount_point_is_ours()
{
    struct stat st {};
    return lstat(BOOT_MOUNT_POINT, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Anything else another user put at the name first (a link, a directory of
// theirs) is moved aside, whole, to a fresh name beside it, and the mount
// point made: nobody can keep every update out by taking the name.
bool make_mount_point()
{
    if (!tmp_keeps_our_names()) {
        return false;
    }
    if (!mount_point_is_ours() && tmp_name_move_aside(BOOT_MOUNT_POINT) != 0) {
        return false;
    }
    return (mkdir(BOOT_MOUNT_POINT, 0777) == 0 || errno == EEXIST) && mount_point_is_ours();
}

// Whether the file system on top of the mount point is the one on `device`.
// Told by device number: the mount table names a mount by whatever path its
// maker gave, and the same partition mounted through another node or a link
// to it is the same partition.
bool device_on_mount_point(const char* device)
{
    struct stat top {};
    struct stat node {};
    return stat(BOOT_MOUNT_POINT, &top) == 0 && stat(device, &node) == 0 && S_ISBLK(node.st_mode) &&
           node.st_rdev == top.st_dev;
}

// The boot device partition whose file system is on top of the mount point
// (its name, for the log), or nullptr.
const char* boot_device_on_mount_point()
{
    for (const char* device : {BOOT_PARTITION_DEVICE, FACTORY_PARTITION_DEVICE}) {
        if (device_on_mount_point(device)) {
            return device;
        }
    }
    return nullptr;
}

// Every writer mounts a boot device partition on the mount point only while
// it holds the semaphore. One found there while we hold it belongs to a
// holder that died with it mounted: the kernel gave its semaphore back
// (SEM_UNDO) but not its mount, which would otherwise fail every later
// open until a restart. It is taken away with a plain unmount, never lazy
// or forced, so a mount that something still uses stays. The dead holder's
// raise of the install count is not ours to lower.
bool clear_dead_writers_mount()
{
    const char* device = g_hold.semaphore ? boot_device_on_mount_point() : nullptr;
    if (device == nullptr || umount(BOOT_MOUNT_POINT) != 0) {
        return false;
    }
    BOOT_LOG("unmounted %s from %s, left by a writer that no longer holds the lock", device, BOOT_MOUNT_POINT);
    return true;
}

// A partition a cut or a crash left not clean is checked before it is
// mounted, and only while we hold the lock (no other writer can mount it
// meanwhile) and nothing has it mounted on the mount point: e2fsck must
// never work on a mounted file system. A dead writer's mount of it is
// cleared first; its unmount marks the file system clean, so what is left
// to check is what a cut left.
void check_before_mount(const char* device)
{
    Ext2State state = ext2_device_state(device);
    if (!g_hold.semaphore || (state != Ext2State::NotClean && state != Ext2State::Errors)) {
        return;
    }
    if (device_on_mount_point(device) && !clear_dead_writers_mount()) {
        return;  // in use: the mount below fails on it
    }
    partition_repair_if_needed(device);
}

// A read-write mount marks the file system as not clean on its disk, but
// that mark waits in the disk's cache like every other write. It is made
// durable before anything on the partition changes (the mount point
// written, then the device's cache flushed), so that a cut which keeps only
// some of the later writes leaves a file system that the next start-up
// checks in full, instead of one marked clean from before the mount. A
// failed flush is logged; the partition stays open, as it did before there
// was a flush.
int opened(const char* device)
{
    if (durable_sync_path(BOOT_MOUNT_POINT, device) != 0) {
        BOOT_LOG("failed to sync %s (errno:%d)", BOOT_MOUNT_POINT, errno);
    }
    return 0;
}

int open_partition(const char* device)
{
    if (strlen(device) > 4095) {
        return -1;  // not a device path this system can have; nothing taken
    }
    take_lock();
    raise_install_flag();
    // From here every failure gives back what was taken.
    scope_guard release([] { VEXABootLockRelease(); });

    if (!make_mount_point()) {
        BOOT_LOG("failed to mkdir.");
        return -1;
    }
    check_before_mount(device);
    if (mount_as(device, "ext2")) {
        release.dismiss();
        return opened(device);
    }
    // Busy: the partition is mounted there already. A dead writer's mount
    // is cleared once; anything else is not ours to report or to touch.
    if (errno == EBUSY) {
        if (!clear_dead_writers_mount()) {
            return -1;
        }
        if (mount_as(device, "ext2")) {
            release.dismiss();
            return opened(device);
        }
        if (errno == EBUSY) {
            return -1;
        }
    }
    if (mount_as(device, "vfat")) {
        release.dismiss();
        return opened(device);
    }
    if (errno != EBUSY) {
        BOOT_LOG("failed to mount boot device %s %s (errno:%d)", device, BOOT_MOUNT_POINT, errno);
    }
    return -1;
}

// Any process that looks the mount point up at this instant (a shell
// passing through it, another writer's mount call waiting for the lock)
// makes the unmount fail as busy for that moment. Given back at once, the
// lock would leave the partition mounted without it for the next writer to
// find. A few short tries outlast such a look-up; a mount that stays busy
// is logged and left, never forced, and the close still gives the lock
// back as it always has. Nothing mounted there (EINVAL) is no failure.
void unmount_mount_point()
{
    constexpr int kTries = 5;
    constexpr long kPauseNs = 200L * 1000 * 1000;
    for (int attempt = 1;; ++attempt) {
        if (umount(BOOT_MOUNT_POINT) == 0 || errno != EBUSY) {
            return;
        }
        if (attempt == kTries) {
            break;
        }
        timespec pause{0, kPauseNs};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    BOOT_LOG("failed to unmount %s, still busy after %d tries", BOOT_MOUNT_POINT, kTries);
}

int close_partition()
{
    // Everything written to the partition reaches the disk, its cache
    // flushed, before the unmount marks its file system clean: a cut after
    // that mark must find the rest of the file system whole, or the start-up
    // check, which skips a clean file system, would leave it damaged for the
    // next writer.
    const char* device = boot_device_on_mount_point();
    if (device != nullptr && durable_sync_file_system(BOOT_MOUNT_POINT, device) != 0) {
        BOOT_LOG("failed to sync %s on %s (errno:%d)", device, BOOT_MOUNT_POINT, errno);
    }
    unmount_mount_point();
    VEXABootLockRelease();
    return 0;
}

}  // namespace

const char* VEXABootMountedDevice()
{
    return boot_device_on_mount_point();
}

bool VEXABootSemGet(int* semid)
{
    if (semid == nullptr) {
        return false;
    }
    int id = semget(BOOT_SEMAPHORE_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        if (semctl(id, 0, SETVAL, 1) != 0) {
            return false;
        }
        *semid = id;
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    // Whatever this returns is the id; a failure shows in the operation on it.
    *semid = semget(BOOT_SEMAPHORE_KEY, 1, 0666);
    return true;
}

bool VEXABootSemSignal()
{
    int semid = -1;
    if (!VEXABootSemGet(&semid)) {
        syslog(LOG_ERR, "VEXABootSemGet fail\n");
        return false;
    }
    if (semaphore_op(semid, 1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, errno);
        return false;
    }
    return true;
}

bool VEXABootLockRelease()
{
    bool lowered = true;
    if (g_hold.install_flag) {
        lowered = write_install_flag('0');
    }
    if (g_hold.semaphore && !VEXABootSemSignal()) {
        syslog(LOG_ERR, "Signal fail");
    }
    g_hold = BootHold{};
    return lowered;
}

int VEXABootMount(const char* device, int mount_flag)
{
    if (mount_flag != 1) {
        return close_partition();
    }
    return open_partition(device != nullptr ? device : BOOT_PARTITION_DEVICE);
}

int VEXABootPartitionMount()
{
    return VEXABootMount(BOOT_PARTITION_DEVICE, 1);
}

int VEXABootPartitionUmount()
{
    return VEXABootMount(BOOT_PARTITION_DEVICE, 0);
}

int VEXAFactoryPartitionMount()
{
    return VEXABootMount(FACTORY_PARTITION_DEVICE, 1);
}

int VEXAFactoryPartitionUmount()
{
    return VEXABootMount(FACTORY_PARTITION_DEVICE, 0);
}
