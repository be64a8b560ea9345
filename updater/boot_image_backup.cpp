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

// The install places the package file under its own name, which for the
// vendor data differs from the image's name on the partition. That name is
// kept and restored too, so that a restore leaves the partition as it was
// rather than with the new file beside the old one.
bool has_second_name(const BootImageRecord& row)
{
    return strcmp(row.file, row.name) != 0;
}

// One row back from the backup: a copy when there is one, else the image
// the update added is deleted. The row's result: the raw shell status or
// the unlink result.
int restore_name(const char* name, const char* folder, bool missing_is_fine)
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
    if (missing_is_fine && lstat(target, &st) != 0 && errno == ENOENT) {
        return 0;
    }
    int result = unlink(target);
    SYSLOG_ERR("Removing file [%s], result[%d]", target, result);
    return result;
}

int restore_row(const BootImageRecord& row, const char* folder)
{
    int result = restore_name(row.name, folder, false);
    if (has_second_name(row) && restore_name(row.file, folder, true) != 0) {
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
    for (int i = 0; i < count; ++i) {
        const BootImageRecord& row = table[i];
        if (row.present != 1) {
            continue;
        }
        if (has_second_name(row)) {
            CommandBuffer second;
            copy_to_backup(row.file, quoted, second);  // absent before the first update
        }
        if (copy_to_backup(row.name, quoted, command)) {
            continue;
        }
        // An optional image the partition does not hold yet has nothing to
        // back up. A required one must be kept: without its copy a restore
        // would delete it, leaving the partition unbootable, so nothing may
        // be installed.
        if (row.required) {
            SYSLOG_ERR("fail to backup images. %s", command);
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
