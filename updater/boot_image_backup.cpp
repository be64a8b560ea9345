// Keeping the boot partition's images on the data volume while the update
// rewrites them, and putting them back after a failure.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "boot/boot_lock.h"
#include "lib/bounded_format.h"
#include "lib/cksum.h"
#include "lib/durable_file.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/shell_quote.h"
#include "updater/boot_images.h"
#include "updater/installed_system.h"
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

// Whether the partition holds `name`: 1 yes, 0 no, -1 when it cannot be
// told (only a name that is not there is absent; any other error may hide
// a file the restore would then delete).
int on_partition(const char* name)
{
    PathBuffer path;
    struct stat st {};
    if (!bounded_format(path, "%s/%s", BOOT_MOUNT_POINT, name)) {
        return -1;
    }
    if (lstat(path, &st) == 0) {
        return 1;
    }
    return errno == ENOENT ? 0 : -1;
}

bool remove_stale_copy(const char* folder, const char* name)
{
    PathBuffer path;
    return bounded_format(path, "%s/%s", folder, name) && (unlink(path) == 0 || errno == ENOENT);
}

// One name into the folder. A copy that fails is harmless only when the
// partition does not hold the file (an image it gets with its first
// update): the restore deletes every image without a copy, so a file
// that was there and is not kept would be lost from the partition. A
// required image always has to be there.
//
// A name the partition does not hold must have no copy either: one left
// in the folder by an earlier run of another system would be put back by
// the restore instead of the name staying absent.
bool back_up_name(const char* folder, const CommandBuffer& quoted_folder, const char* name, bool required,
                  std::vector<std::string>* copied)
{
    CommandBuffer command;
    if (copy_to_backup(name, quoted_folder, command)) {
        copied->push_back(name);
        return true;
    }
    if (!required && on_partition(name) == 0 && remove_stale_copy(folder, name)) {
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

// The names a row backs up: the package file's name where it differs,
// then the image's own.
std::vector<const char*> row_names(const BootImageRecord& row)
{
    std::vector<const char*> names;
    if (has_second_name(row)) {
        names.push_back(row.file);
    }
    names.push_back(row.name);
    return names;
}

// Backs up each name of the present rows that `skip` does not list; adds
// every name tried to `tried` and each copy made to `copied`.
bool back_up_rows(const BootImageRecord* table, int count, const char* folder, const CommandBuffer& quoted_folder,
                  const std::string& skip,
                  std::string* tried, std::vector<std::string>* copied)
{
    for (int i = 0; i < count; ++i) {
        const BootImageRecord& row = table[i];
        if (row.present != 1) {
            continue;
        }
        for (const char* name : row_names(row)) {
            if (UPDTBootBackupNameListed(skip, name)) {
                continue;
            }
            bool required = row.required == 1 && name == row.name;
            if (!back_up_name(folder, quoted_folder, name, required, copied)) {
                return false;
            }
            tried->append(tried->empty() ? "" : " ").append(name);
        }
    }
    return true;
}

// The copies, then the folder that names them, on the disk before the
// marker says they are complete and before the install overwrites the
// partition: `cp` leaves them in the page cache, where a power cut loses
// them. The folder is on the data volume, whose journal sends the disk a
// cache flush with each fsync: no device of ours to flush.
bool make_durable(const char* folder, const std::vector<std::string>& copied)
{
    std::vector<const char*> names;
    for (const std::string& name : copied) {
        names.push_back(name.c_str());
    }
    std::string failed;
    if (durable_sync_entries(folder, names.data(), names.size(), nullptr, &failed) != 0) {
        SYSLOG_ERR("fail to sync %s: %s", failed.c_str(), strerror(errno));
        return false;
    }
    return true;
}

std::string blank_separated(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        text.append(text.empty() ? "" : " ").append(name);
    }
    return text;
}

void append_names(std::string* list, const std::string& more)
{
    if (!more.empty()) {
        list->append(list->empty() ? "" : " ").append(more);
    }
}

bool mark_complete(const char* folder, const char* installed, const BootBackupMarker& marker)
{
    if (UPDTBootBackupMarkerWrite(folder, installed, marker) != 0) {
        SYSLOG_ERR("fail to write %s/%s: %s", folder, BOOT_BACKUP_MARKER, strerror(errno));
        return false;
    }
    return true;
}

// A kept folder holds what the interrupted run backed up; a name that run
// never tried (the vendor data of a package without it) is still the
// partition's own, which no install has touched since: it is added, or
// the restore would delete it. The marker is written again when a name was
// added, and always for a folder that had none (an earlier updater's).
int complete_kept_folder(const BootImageRecord* table, int count, const char* folder, const CommandBuffer& quoted,
                         const char* installed, BootBackupMarker marker, bool had_marker)
{
    SYSLOG_ERR("keep %s: it holds the boot images from before an update that did not complete", BOOT_BACKUP_FOLDER);
    std::string added;
    std::vector<std::string> copied;
    if (!back_up_rows(table, count, folder, quoted, marker.names, &added, &copied)) {
        return -1;
    }
    if (added.empty() && had_marker) {
        return 0;
    }
    append_names(&marker.names, added);
    append_names(&marker.copies, blank_separated(copied));
    return make_durable(folder, copied) && mark_complete(folder, installed, marker) ? 0 : -1;
}

// The names of the present rows that have a copy in the folder: what an
// earlier updater, which wrote no marker, backed up.
BootBackupMarker marker_of_copies(const BootImageRecord* table, int count, const char* folder)
{
    std::string names;
    for (int i = 0; i < count; ++i) {
        if (table[i].present != 1) {
            continue;
        }
        for (const char* name : row_names(table[i])) {
            PathBuffer path;
            struct stat st {};
            if (bounded_format(path, "%s/%s", folder, name) && lstat(path, &st) == 0) {
                names.append(names.empty() ? "" : " ").append(name);
            }
        }
    }
    return BootBackupMarker{names, names};
}

// A marker whose copies are not all there vouches for nothing. The folder
// is backed up again only from a partition that verifies against its own
// list (no install of ours has left it half written); otherwise neither
// place holds a whole system, and nothing may be installed.
bool copy_over_folder_that_lost_copies(const char* folder)
{
    if (cksum_file_check(BOOT_MOUNT_POINT) == 0) {
        SYSLOG_ERR("%s has lost copies its marker lists; the boot partition verifies and is backed up again",
                   folder);
        return true;
    }
    SYSLOG_ERR("%s has lost copies its marker lists and the boot partition does not verify: no whole copy of the "
               "boot images is left, nothing is installed",
               folder);
    return false;
}

// One name back from the backup: a copy when there is one, else the image
// the update added is deleted (never a required one); a name that is in
// neither place is already as it was, unless the system cannot boot
// without it. Only a name that is not there counts as absent: a copy that
// cannot be examined (the volume failing) is a failed row and nothing is
// deleted. The result: the raw shell status, the unlink result, or -1.
int restore_name(const char* name, const char* folder, bool required)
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
            int code = UPDT_SHELL_NOT_RUN;
            status = UPDTShellRun(command, &code);
        }
        SYSLOG_ERR("Copying file [%s] as [%s], result[%d]", backup, target, status);
        return status;
    }
    if (errno != ENOENT) {
        SYSLOG_ERR("Failed to stat file %s", backup);
        return -1;
    }
    if (lstat(target, &st) != 0) {
        if (errno != ENOENT) {
            SYSLOG_ERR("Failed to stat file %s", target);
            return -1;
        }
        if (required) {
            SYSLOG_ERR("no copy of [%s] and none on vexaboot", name);
            return -1;
        }
        return 0;
    }
    // The system cannot start without a required image: the one on the
    // partition, new or old, is worth more than none.
    if (required) {
        SYSLOG_ERR("no copy of [%s]: the one on vexaboot stays", name);
        return -1;
    }
    int result = unlink(target);
    SYSLOG_ERR("Removing file [%s], result[%d]", target, result);
    return result;
}

// A row that was neither on the partition nor backed up (the program and
// its VERSION, which the install never leaves there) is no failure, so that
// a failed restore always means a file that could not be put back; a
// required image in neither place is one.
int restore_row(const BootImageRecord& row, const char* folder)
{
    int result = restore_name(row.name, folder, row.required == 1);
    if (has_second_name(row) && restore_name(row.file, folder, false) != 0) {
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
    // The folder's own name on the volume's disk: copies made durable in a
    // folder that a cut leaves without a name are no copies.
    if (durable_sync_parent(folder, nullptr) != 0) {
        SYSLOG_ERR("fail to sync %s: %s", g_run.volume_path, strerror(errno));
        return -1;
    }
    char installed[UPDT_SYSTEM_NAME_MAX + 1];
    UPDTInstalledSystemName(installed);
    BootBackupMarker marker;
    switch (UPDTBootBackupFolderRead(folder, installed, &marker)) {
    case BootBackupFolder::Unreadable:
        return -1;
    case BootBackupFolder::Kept:
        switch (UPDTBootBackupCopiesPresent(folder, marker)) {
        case 1:
            return complete_kept_folder(table, count, folder, quoted, installed, marker, true);
        case 0:
            if (!copy_over_folder_that_lost_copies(folder)) {
                return -1;
            }
            break;
        default:
            return -1;
        }
        break;
    case BootBackupFolder::Incomplete:
        if (UPDTBootBackupEarlierCopyKept(table, count, folder)) {
            return complete_kept_folder(table, count, folder, quoted, installed,
                                        marker_of_copies(table, count, folder), false);
        }
        break;
    case BootBackupFolder::OtherSystem:
        break;
    }
    // Until every copy is on the disk, the folder must not claim to be whole.
    if (UPDTBootBackupMarkerRemove(folder) != 0) {
        SYSLOG_ERR("fail to remove %s/%s: %s", folder, BOOT_BACKUP_MARKER, strerror(errno));
        return -1;
    }
    std::string tried;
    std::vector<std::string> copied;
    if (!back_up_rows(table, count, folder, quoted, "", &tried, &copied)) {
        return -1;
    }
    const BootBackupMarker marker_of_backup{tried, blank_separated(copied)};
    return make_durable(folder, copied) && mark_complete(folder, installed, marker_of_backup) ? 0 : -1;
}

namespace {

// The folder's end in three durable steps, so that no cut during it leaves
// a folder that a later run would keep: the marker first names no system
// (a folder that names none is always backed up again), then the required
// copies go (a folder without a marker is kept only when it holds all of
// them, as an earlier updater's may), and only then `rm -rf` takes the
// rest in whatever order the directory gives.
bool disown_folder(const char* folder)
{
    BootBackupMarker none;
    if (UPDTBootBackupMarkerWrite(folder, "", none) != 0) {
        SYSLOG_ERR("fail to write %s/%s: %s; %s stays", folder, BOOT_BACKUP_MARKER, strerror(errno), folder);
        return false;
    }
    for (const BootImageRecord& row : kBootImageTemplate) {
        PathBuffer copy;
        if (row.required == 1 && bounded_format(copy, "%s/%s", folder, row.name) && unlink(copy) != 0 &&
            errno != ENOENT) {
            SYSLOG_ERR("fail to remove %s: %s; %s stays", copy, strerror(errno), folder);
            return false;
        }
    }
    if (durable_sync_path(folder, nullptr) != 0) {
        SYSLOG_ERR("fail to sync %s: %s; %s stays", folder, strerror(errno), folder);
        return false;
    }
    return true;
}

}  // namespace

void UPDTBootBackupFolderRemove()
{
    PathBuffer folder;
    struct stat st {};
    if (!bounded_format(folder, "%s/%s", g_run.volume_path, BOOT_BACKUP_FOLDER)) {
        return;
    }
    if (lstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && !disown_folder(folder)) {
        return;
    }
    int result = proc_exec("/bin/rm", "-rf", folder, nullptr, nullptr);
    if (result != 0) {
        SYSLOG_ERR("fail to remove %s [%d]", folder, result);
    }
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
