// Keeping the boot partition's images on the data volume while the update
// rewrites them, and putting them back after a failure.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "lib/bounded_format.h"
#include "lib/log.h"
#include "lib/shell_quote.h"
#include "updater/boot_images.h"
#include "updater/mount_helpers.h"
#include "updater/run_context.h"

namespace {

using PathBuffer = char[4096];
using CommandBuffer = char[4096];

// "<volume>/vexab@ckup" as a path, and as one shell word: the volume path
// comes from the command line.
bool backup_folder(PathBuffer& path, CommandBuffer& quoted)
{
    return bounded_format(path, "%s/%s", g_run.volume_path, BOOT_BACKUP_FOLDER) && shell_quote(quoted, path);
}

bool copy_to_backup(const char* name, const CommandBuffer& quoted_folder, CommandBuffer& command)
{
    return bounded_format(command, "cp -f %s/%s %s", BOOT_MOUNT_POINT, name, quoted_folder) &&
           UPDTShellExitCode(command) == 0;
}

bool on_partition(const char* name)
{
    PathBuffer path;
    struct stat st {};
    return bounded_format(path, "%s/%s", BOOT_MOUNT_POINT, name) && lstat(path, &st) == 0;
}

// One name into the folder. A copy that fails is harmless only when the
// partition does not hold the file (an image it gets with its first
// update): the restore deletes every image without a copy, so a file
// that was there and is not kept would be lost from the partition. A
// required image always has to be there.
bool back_up_name(const char* name, const CommandBuffer& quoted_folder, bool required)
{
    CommandBuffer command;
    if (copy_to_backup(name, quoted_folder, command) || (!required && !on_partition(name))) {
        return true;
    }
    SYSLOG_ERR("fail to backup images. %s", command);
    return false;
}

// The install places the package file under its own name, which for the
// vendor data differs from the image's name on the partition. That name is
// kept and restored too, so that a restore leaves the partition as it was
// rather than with the new file beside the old one.
bool has_second_name(const BootImageRecord& row)
{
    return strcmp(row.file, row.name) != 0;
}

// One name back from the backup: a copy when there is one, else the image
// the update added is deleted; a name that is in neither place is already
// as it was. The result: the raw shell status or the unlink result.
int restore_name(const char* name, const char* folder)
{
    PathBuffer backup;
    PathBuffer target;
    if (!bounded_format(backup, "%s/%s", folder, name) || !bounded_format(target, "%s/%s", BOOT_MOUNT_POINT, name)) {
        return -1;
    }
    struct stat st {};
    if (stat(backup, &st) == 0) {
        CommandBuffer quoted_backup;
        CommandBuffer quoted_target;
        CommandBuffer command;
        int status = -1;
        if (shell_quote(quoted_backup, backup) && shell_quote(quoted_target, target) &&
            bounded_format(command, "/bin/cp -f %s %s", quoted_backup, quoted_target)) {
            status = system(command);
        }
        SYSLOG_ERR("Copying file [%s] as [%s], result[%d]", backup, target, status);
        return status;
    }
    if (lstat(target, &st) != 0 && errno == ENOENT) {
        return 0;
    }
    int result = unlink(target);
    SYSLOG_ERR("Removing file [%s], result[%d]", target, result);
    return result;
}

// A row that was neither on the partition nor backed up (the program and
// its VERSION, which the install never leaves there) is no failure, so that
// a failed restore always means a file that could not be put back.
int restore_row(const BootImageRecord& row, const char* folder)
{
    int result = restore_name(row.name, folder);
    if (has_second_name(row) && restore_name(row.file, folder) != 0) {
        result = -1;
    }
    return result;
}

}  // namespace

int VEXABootBackupPatch(BootImageRecord* table, int count)
{
    PathBuffer folder;
    CommandBuffer quoted;
    CommandBuffer command;
    if (!backup_folder(folder, quoted) || !bounded_format(command, "/bin/mkdir -p %s", quoted) ||
        UPDTShellExitCode(command) != 0) {
        SYSLOG_ERR("fail to create %s.", BOOT_BACKUP_FOLDER);
        return -1;
    }
    if (UPDTBootBackupHoldsEarlierSystem(table, count, folder)) {
        SYSLOG_ERR("keep %s: it holds the boot images from before an update that did not complete",
                   BOOT_BACKUP_FOLDER);
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const BootImageRecord& row = table[i];
        if (row.present != 1) {
            continue;
        }
        if ((has_second_name(row) && !back_up_name(row.file, quoted, false)) ||
            !back_up_name(row.name, quoted, row.required)) {
            return -1;
        }
    }
    return 0;
}

int VEXABootRestorePatch(BootImageRecord* table, int count)
{
    PathBuffer folder;
    bounded_format(folder, "%s/%s", g_run.volume_path, BOOT_BACKUP_FOLDER);
    int overall = 0;
    for (int i = 0; i < count; ++i) {
        const BootImageRecord& row = table[i];
        if (row.present != 1) {
            SYSLOG_ERR("Skip restoring [%s]", row.name);
            continue;
        }
        SYSLOG_ERR("Restoring [%s]", row.name);
        if (restore_row(row, folder) != 0) {
            SYSLOG_ERR("Restore [%s] fail, remove it from vexaboot", row.name);
            overall = -1;
        }
    }
    return overall;
}
