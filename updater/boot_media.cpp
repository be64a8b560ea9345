// The boot media stage of a run: the boot partition through its image cycle
// with retries, then the factory partition's loader and the BIOS. Every
// path out of it leaves nothing mounted on "/tmp/bootmnt" and the boot
// device lock released; the working table stays for a later rollback.
#include "updater/boot_media.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "lib/bounded_format.h"
#include "lib/log.h"
#include "updater/bios_update.h"
#include "updater/boot_images.h"
#include "updater/factory_update.h"
#include "updater/package_dir.h"
#include "updater/progress.h"
#include "updater/run_context.h"
#include "updater/mount_helpers.h"
#include "updater/run_outcome.h"

namespace {

#define I211_TOOLS_FILE "i211Tools.tgz"
#define BOOTLOADER_SCRIPT "uboot_do_upd.sh"

constexpr int kInstallAttempts = 5;
constexpr int kFactoryAttempts = 5;
// Lets the partition settle between the write and its verification, and
// the BIOS after a flash.
constexpr int kSettleSeconds = 5;

using Kind = BootMediaOutcome::Kind;

BootMediaOutcome completed()
{
    return {Kind::Completed, UPDT_RUN_OK, UPDT_STAGE_BOOT_MEDIA};
}

BootMediaOutcome failed(int code, char stage = UPDT_STAGE_BOOT_MEDIA)
{
    return {Kind::FailedWithoutRollback, code, stage};
}

BootMediaOutcome failed_with_rollback()
{
    return {Kind::FailedWithRollback, UPDT_RUN_BOOT_MEDIA, UPDT_STAGE_BOOT_MEDIA};
}

// The boot partition, open (locked and mounted) while this says so. The
// destructor closes it, so no return path leaves it mounted or locked; a
// failed open holds nothing and is never closed.
class BootPartition {
public:
    BootPartition() = default;
    ~BootPartition() { close(); }
    BootPartition(const BootPartition&) = delete;
    BootPartition& operator=(const BootPartition&) = delete;

    bool open()
    {
        open_ = VEXABootPartitionMount() == 0;
        return open_;
    }
    void close()
    {
        if (open_) {
            VEXABootPartitionUmount();
            open_ = false;
        }
    }

private:
    bool open_ = false;
};

void pause_seconds(int seconds)
{
    struct timespec left = {seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool file_exists(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0;
}

// The Intel i211 tools of older systems must not stay on the boot partition.
// Only a partition that cannot be opened, or a shell that cannot run, stops
// the update here: nothing has been touched yet.
bool remove_i211_tools()
{
    BootPartition partition;
    if (!partition.open()) {
        SYSLOG_ERR("Failed to mount boot partition");
        return false;
    }
    char path[4096];
    bounded_format(path, "%s/%s", BOOT_MOUNT_POINT, I211_TOOLS_FILE);
    if (!file_exists(path)) {
        return true;
    }
    char command[4096];
    bounded_format(command, "/bin/rm -f %s", path);
    int code = UPDT_SHELL_NOT_RUN;
    int status = UPDTShellRun(command, &code);
    if (code != 0) {
        SYSLOG_ERR("Failed to remove file:%s, Err[%d]", path, code);
    }
    return status != -1;
}

// The package's boot-loader script decides for itself whether the loader
// needs an update; only a shell that cannot be started stops the update.
bool run_bootloader_script()
{
    if (!file_exists(BOOTLOADER_SCRIPT)) {
        SYSLOG_ERR("%s(%d): Skip bootloader update, no %s exists", "VEXARedBootUpdCheckAndApply", __LINE__,
                   BOOTLOADER_SCRIPT);
        return true;
    }
    const char* command = "/bin/sh " BOOTLOADER_SCRIPT;
    int code = UPDT_SHELL_NOT_RUN;
    if (UPDTShellRun(command, &code) == -1) {
        SYSLOG_ERR("%s(%d):Execute %s Error", "VEXARedBootUpdCheckAndApply", __LINE__, command);
        SYSLOG_ERR("fail to check if the uboot update is needed");
        return false;
    }
    return true;
}

// Install, then verify after a remount, until the partition verifies. A
// failed install is put back at once; a partition that never verifies is
// left to the run's rollback.
BootMediaOutcome install_and_verify(BootPartition& partition)
{
    BootImageRecord* rows = g_boot_images.rows;
    const int count = g_boot_images.count;
    const bool leave_list = g_settings.skip_analysis;
    for (int attempt = 0;;) {
        if (VEXABootInstallPatch(rows, count, leave_list) != 0) {
            SYSLOG_ERR("failed to install images");
            if (!g_run.group_update) {
                VEXABootRestorePatch(rows, count);
            }
            return failed(UPDT_RUN_BOOT_INSTALL);
        }
        UPDTProgressSet(UPDT_STAGE_BOOT_MEDIA, UPDT_PROGRESS_BOOT_INSTALLED);
        if (leave_list) {
            return completed();
        }
        // The lock is given up during the pause; the other writers may go.
        partition.close();
        pause_seconds(kSettleSeconds);
        if (!partition.open()) {
            SYSLOG_ERR("fail to unlock boot partition");
            return failed(UPDT_RUN_BOOT_MEDIA);
        }
        if (VEXABootVerifyPatch() == 0) {
            return completed();
        }
        SYSLOG_ERR("failed to verify images, retry %d", attempt);
        if (g_run.group_update) {
            return failed(UPDT_RUN_BOOT_MEDIA);
        }
        if (++attempt >= kInstallAttempts) {
            return failed_with_rollback();
        }
    }
}

BootMediaOutcome update_boot_partition()
{
    BootPartition partition;
    if (!partition.open()) {
        SYSLOG_ERR("fail to unlock boot partition");
        return failed(UPDT_RUN_BOOT_MEDIA);
    }
    BootImageRecord* rows = g_boot_images.rows;
    const int count = g_boot_images.count;
    UPDTProgressSet(UPDT_STAGE_BOOT_MEDIA, UPDT_PROGRESS_BOOT_OPENED);
    if (VEXABootInitPatch(rows, count) != 0) {
        SYSLOG_ERR("fail to initialize patch info");
        return failed(UPDT_RUN_BOOT_PREPARE);
    }
    UPDTProgressSet(UPDT_STAGE_BOOT_MEDIA, UPDT_PROGRESS_BOOT_INITIALISED);
    if (!g_run.group_update && VEXABootBackupPatch(rows, count) != 0) {
        SYSLOG_ERR("failed to backup images");
        return failed(UPDT_RUN_BOOT_BACKUP);
    }
    UPDTProgressSet(UPDT_STAGE_BOOT_MEDIA, UPDT_PROGRESS_BOOT_BACKED_UP);
    BootMediaOutcome outcome = install_and_verify(partition);
    if (outcome.kind != Kind::Completed) {
        return outcome;
    }
    UPDTProgressSet(UPDT_STAGE_BOOT_MEDIA, UPDT_PROGRESS_BOOT_VERIFIED);
    return completed();
}

// What one attempt at the factory partition's loader came to.
enum class FactoryAttempt { Done, Retry, GroupFailure };

// Checks what the loader update wrote, on the partition it wrote to.
FactoryAttempt verify_factory_partition(int mask, int attempt)
{
    if (VEXAFactoryPartitionMount() != 0) {
        SYSLOG_ERR("Failed to mount factory partition");
        return FactoryAttempt::Retry;
    }
    int verified = VEXAFactoryVerifyPatch(mask);
    VEXAFactoryPartitionUmount();
    if (verified == 0) {
        return FactoryAttempt::Done;
    }
    SYSLOG_ERR("failed to verify images, retry %d", attempt);
    return g_run.group_update ? FactoryAttempt::GroupFailure : FactoryAttempt::Retry;
}

FactoryAttempt try_factory_update(int attempt)
{
    int result = UPDTFactoryGrubUpdate();
    if (result == 0) {
        return FactoryAttempt::Done;
    }
    if (result < 0) {
        SYSLOG(LOG_INFO, "failed to update factory partition, retry %d", attempt);
        return FactoryAttempt::Retry;
    }
    return verify_factory_partition(result, attempt);
}

BootMediaOutcome update_factory_partition()
{
    for (int attempt = 0; attempt < kFactoryAttempts; ++attempt) {
        switch (try_factory_update(attempt)) {
        case FactoryAttempt::Done:
            return completed();
        case FactoryAttempt::GroupFailure:
            return failed(UPDT_RUN_BOOT_MEDIA);
        case FactoryAttempt::Retry:
            break;
        }
    }
    SYSLOG_ERR("fail to upgrade factory partition");
    return failed_with_rollback();
}

BootMediaOutcome update_bios()
{
    int result = UPDTBiosUpdate();
    if (result < 0) {
        SYSLOG_ERR("fail to upgrade BIOS");
        return failed_with_rollback();
    }
    if (result == 1) {
        UPDTProgressSet(UPDT_STAGE_BOOT_MEDIA, UPDT_PROGRESS_BIOS_FLASHED);
        pause_seconds(kSettleSeconds);
    }
    return completed();
}

// Everything before the boot partition's own steps: the leftover tools,
// the working table, the package directory entered again, the loader script.
BootMediaOutcome prepare()
{
    SYSLOG_ERR("==== Start flash update ====");
    SYSLOG_ERR("This is X86 platform");
    if (!remove_i211_tools()) {
        return failed(UPDT_RUN_BOOT_MEDIA);
    }
    UPDTBootImageTableReset(&g_boot_images);
    SYSLOG_ERR("The VexaBoot partitions exist.");
    int code = UPDTReenterPackageDir();
    if (code != 0) {
        return failed(code, UPDT_STAGE_ANALYSIS);
    }
    UPDTProgressSet(UPDT_STAGE_ANALYSIS, UPDT_PROGRESS_PACKAGE_ENTERED);
    UPDTProgressSet(UPDT_STAGE_BOOT_MEDIA, UPDT_PROGRESS_BOOT_MEDIA_START);
    if (!run_bootloader_script()) {
        return failed(UPDT_RUN_BOOT_PREPARE);
    }
    return completed();
}

}  // namespace

BootMediaOutcome UPDTBootMediaUpdate()
{
    BootMediaOutcome outcome = prepare();
    if (outcome.kind == Kind::Completed) {
        outcome = update_boot_partition();
    }
    if (outcome.kind != Kind::Completed) {
        return outcome;
    }
    UPDTProgressSet(UPDT_STAGE_BOOT_MEDIA, UPDT_PROGRESS_FACTORY_START);
    outcome = update_factory_partition();
    if (outcome.kind != Kind::Completed) {
        return outcome;
    }
    if (g_run.group_update && file_exists(FACTORY_SPECIAL_UPDATE_MARKER) && UPDTFactorySpecialUpdate() != 0) {
        return failed_with_rollback();
    }
    outcome = update_bios();
    if (outcome.kind != Kind::Completed) {
        return outcome;
    }
    UPDTProgressSet(UPDT_STAGE_BOOT_MEDIA, UPDT_PROGRESS_BOOT_MEDIA_DONE);
    SYSLOG_ERR("==== Finish flash update ====");
    return completed();
}

int UPDTBootRollbackOpen()
{
    return VEXABootPartitionMount();
}

int UPDTBootRollbackRestore()
{
    return VEXABootRestorePatch(g_boot_images.rows, g_boot_images.count);
}

void UPDTBootRollbackClose()
{
    VEXABootPartitionUmount();
}
