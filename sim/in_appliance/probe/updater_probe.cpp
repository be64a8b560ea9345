// updater-probe: runs inside a simulated appliance (the simulator installs
// it as /.sim/bin/updater-probe) and calls the updater's boot media and
// BIOS operations one at a time, printing "<step> <result>" for each, so
// that a test can drive them on the appliance's real partitions, semaphore,
// kernel files and tools and then read what they left.
//
//   updater-probe [--volume PATH] [--emmc] [--group] [--network-install] STEP...
//
// --group runs the steps as a group update (the updater's -g);
// --network-install as in the installation environment.
//
// Steps:
//   mount-boot | umount-boot | mount-factory | umount-factory
//   mount DEVICE | umount          VEXABootMount with flag 1 / 0
//   release                        VEXABootLockRelease
//   sem-value                      the boot semaphore's value, or "none"
//   killed-holder                  a child opens the boot partition and is
//                                  killed with SIGKILL while it holds it; the
//                                  mount it left is taken away again
//   raw-mount DEVICE | raw-umount  mount DEVICE (ext2) on /tmp/bootmnt or
//                                  unmount it, without the lock: another
//                                  program's mount
//   busy PATH | idle               keep PATH open (a program using what is
//                                  mounted there, which no plain unmount can
//                                  take away) / close it again
//   exists PATH                    1 when PATH exists, else 0
//   replace PATH KIND              puts something else where PATH is (removing
//                                  what was there): KIND "dir" (mode 0555),
//                                  "file" (empty), "full" (a character node
//                                  like /dev/full, which takes no write) or
//                                  "none"; prints 0 or -1
//   symlink TARGET PATH            makes PATH a symbolic link to TARGET
//   link TARGET PATH               makes PATH a second name of the file TARGET
//   sem-set VALUE                  sets the boot semaphore's value
//                                  (another program misusing the lock)
//   table                          the working table from its template
//   init | backup | verify | restore
//   install L                      with the leave-list flag L (0 or 1)
//   factory-verify MASK
//   grub-update | special-update   the factory partition's GRUB update and
//                                  the group update's special update
//   rows                           one line per row: name present size
//   cksum DIR                      the checksum check of DIR
//   bios                           UPDTBiosUpdate in the working directory
//   error-code                     the error record's code
//   node PATH                      a device node as "node c|b MODE MAJOR MINOR"
//                                  (MODE in octal), or "node none"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "lib/cksum.h"
#include "lib/error.h"
#include "updater/bios_update.h"
#include "updater/boot_images.h"
#include "updater/factory_update.h"
#include "updater/run_context.h"

namespace {

void print(const char* step, long result)
{
    printf("%s %ld\n", step, result);
    fflush(stdout);
}

void print_semaphore_value()
{
    int id = semget(BOOT_SEMAPHORE_KEY, 0, 0);
    if (id < 0) {
        printf("sem-value none\n");
    } else {
        printf("sem-value %d\n", semctl(id, 0, GETVAL));
    }
    fflush(stdout);
}

// A holder that dies without closing: the kernel must give its semaphore
// count back (SEM_UNDO), or every later writer would wait forever.
long killed_holder()
{
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        char result = VEXABootPartitionMount() == 0 ? '1' : '0';
        if (write(ready[1], &result, 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char result = '0';
    bool opened = read(ready[0], &result, 1) == 1 && result == '1';
    close(ready[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    umount(BOOT_MOUNT_POINT);
    return opened ? 0 : -1;
}

// Takes away whatever is at `path` and puts a `kind` in its place: how a
// test changes a file under the feet of the operations it drives.
long replace_path(const char* path, const std::string& kind)
{
    if (unlink(path) != 0 && errno != ENOENT && !(errno == EISDIR && rmdir(path) == 0)) {
        return -1;
    }
    if (kind == "dir") {
        return mkdir(path, 0555);
    }
    if (kind == "file") {
        FILE* f = fopen(path, "w");
        return f != nullptr && fclose(f) == 0 ? 0 : -1;
    }
    if (kind == "full") {
        return mknod(path, S_IFCHR | 0644, makedev(1, 7));
    }
    return kind == "none" ? 0 : -1;
}

long set_semaphore(int value)
{
    int id = semget(BOOT_SEMAPHORE_KEY, 0, 0);
    return id < 0 ? -1 : semctl(id, 0, SETVAL, value);
}

void print_rows()
{
    for (int i = 0; i < g_boot_images.count; ++i) {
        const BootImageRecord& row = g_boot_images.rows[i];
        printf("row %s %d %d\n", row.name, row.present, row.size);
    }
    fflush(stdout);
}

void print_node(const char* path)
{
    struct stat st {};
    if (lstat(path, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
        printf("node none\n");
    } else {
        printf("node %c %o %u %u\n", S_ISCHR(st.st_mode) ? 'c' : 'b', st.st_mode & 07777, major(st.st_rdev),
               minor(st.st_rdev));
    }
    fflush(stdout);
}

int usage()
{
    fprintf(stderr, "usage: updater-probe [--volume PATH] [--emmc] [--group] [--network-install] STEP...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    UPDTRunContextReset();
    if (getcwd(g_run.package_dir, sizeof g_run.package_dir) == nullptr) {
        return 2;
    }
    UPDTBootImageTableReset(&g_boot_images);
    BootImageRecord* rows = g_boot_images.rows;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        std::string option = argv[i];
        if (option == "--volume" && i + 1 < argc) {
            snprintf(g_run.volume_path, sizeof g_run.volume_path, "%s", argv[++i]);
        } else if (option == "--emmc") {
            g_run.support_emmc_boot = true;
        } else if (option == "--group") {
            g_run.group_update = true;
        } else if (option == "--network-install") {
            g_run.network_install = true;
        } else {
            return usage();
        }
    }
    int held_open = -1;
    for (; i < argc; ++i) {
        std::string step = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1] : nullptr;
        if (step == "mount-boot") {
            print("mount-boot", VEXABootPartitionMount());
        } else if (step == "umount-boot") {
            print("umount-boot", VEXABootPartitionUmount());
        } else if (step == "mount-factory") {
            print("mount-factory", VEXAFactoryPartitionMount());
        } else if (step == "umount-factory") {
            print("umount-factory", VEXAFactoryPartitionUmount());
        } else if (step == "mount" && arg != nullptr) {
            print("mount", VEXABootMount(argv[++i], 1));
        } else if (step == "umount") {
            print("umount", VEXABootMount(nullptr, 0));
        } else if (step == "release") {
            print("release", VEXABootLockRelease() ? 1 : 0);
        } else if (step == "sem-value") {
            print_semaphore_value();
        } else if (step == "killed-holder") {
            print("killed-holder", killed_holder());
        } else if (step == "raw-mount" && arg != nullptr) {
            mkdir(BOOT_MOUNT_POINT, 0777);
            print("raw-mount", mount(argv[++i], BOOT_MOUNT_POINT, "ext2", 0, nullptr));
        } else if (step == "raw-umount") {
            print("raw-umount", umount(BOOT_MOUNT_POINT));
        } else if (step == "busy" && arg != nullptr) {
            held_open = open(argv[++i], O_RDONLY | O_CLOEXEC);
            print("busy", held_open < 0 ? -1 : 0);
        } else if (step == "idle") {
            print("idle", held_open < 0 ? -1 : close(held_open));
            held_open = -1;
        } else if (step == "exists" && arg != nullptr) {
            struct stat st {};
            print("exists", lstat(argv[++i], &st) == 0 ? 1 : 0);
        } else if (step == "replace" && arg != nullptr && i + 2 < argc) {
            const char* path = argv[++i];
            print("replace", replace_path(path, argv[++i]));
        } else if (step == "symlink" && arg != nullptr && i + 2 < argc) {
            const char* target = argv[++i];
            print("symlink", symlink(target, argv[++i]));
        } else if (step == "link" && arg != nullptr && i + 2 < argc) {
            const char* target = argv[++i];
            print("link", link(target, argv[++i]));
        } else if (step == "sem-set" && arg != nullptr) {
            print("sem-set", set_semaphore(atoi(argv[++i])));
        } else if (step == "table") {
            UPDTBootImageTableReset(&g_boot_images);
            print("table", g_boot_images.count);
        } else if (step == "init") {
            print("init", VEXABootInitPatch(rows, g_boot_images.count));
        } else if (step == "backup") {
            print("backup", VEXABootBackupPatch(rows, g_boot_images.count));
        } else if (step == "install" && arg != nullptr) {
            print("install", VEXABootInstallPatch(rows, g_boot_images.count, atoi(argv[++i])));
        } else if (step == "verify") {
            print("verify", VEXABootVerifyPatch());
        } else if (step == "restore") {
            print("restore", VEXABootRestorePatch(rows, g_boot_images.count));
        } else if (step == "factory-verify" && arg != nullptr) {
            print("factory-verify", VEXAFactoryVerifyPatch(atoi(argv[++i])));
        } else if (step == "grub-update") {
            print("grub-update", UPDTFactoryGrubUpdate());
        } else if (step == "special-update") {
            print("special-update", UPDTFactorySpecialUpdate());
        } else if (step == "rows") {
            print_rows();
        } else if (step == "cksum" && arg != nullptr) {
            print("cksum", cksum_file_check(argv[++i]));
        } else if (step == "bios") {
            print("bios", UPDTBiosUpdate());
        } else if (step == "error-code") {
            printf("error-code 0x%04X\n", error_code_get());
            fflush(stdout);
        } else if (step == "node" && arg != nullptr) {
            print_node(argv[++i]);
        } else {
            return usage();
        }
    }
    return 0;
}
