#include "updater/post_action.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "lib/bounded_format.h"
#include "lib/disk.h"
#include "lib/key_value.h"
#include "lib/log.h"
#include "lib/raii.h"
#include "lib/shell_quote.h"
#include "lib/system_patch_file.h"
#include "updater/mount_helpers.h"
#include "updater/progress.h"
#include "updater/run_context.h"
#include "updater/run_outcome.h"

namespace {

// The name set: fixed-size, NUL-padded entries.
constexpr size_t kNameSetBytes = 1024;
constexpr size_t kNameEntryBytes = SYSTEM_PATCH_FILE_NAME_SIZE;

struct NameSet {
    char bytes[kNameSetBytes];
    int count;

    // Entry `i`, terminated even if the set's entry were not.
    void name(int i, char (&out)[kNameEntryBytes]) const
    {
        memcpy(out, bytes + static_cast<size_t>(i) * kNameEntryBytes, kNameEntryBytes);
        out[kNameEntryBytes - 1] = '\0';
    }
    int usable_count() const
    {
        int most = static_cast<int>(kNameSetBytes / kNameEntryBytes);
        return count < 0 ? 0 : (count > most ? most : count);
    }
};

// Advisory only: the copy is tried whatever this says, and a full partition
// shows itself there.
void estimate_backup_space(const struct statfs& fs, const NameSet& set)
{
    int64_t left = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
    for (int i = 0; i < set.usable_count(); ++i) {
        char name[kNameEntryBytes];
        set.name(i, name);
        struct stat st {};
        if (stat(name, &st) != 0) {
            SYSLOG_ERR("can't stat file %s", name);
            return;
        }
        left -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (left < 0) {
        SYSLOG_ERR("not enough space.");
    }
}

// Empties and recreates the folder; false when it cannot be created.
bool prepare_backup_folder(const char* folder)
{
    char command[1024];
    if (!bounded_format(command, "/bin/rm -rf %s", folder)) {
        return false;
    }
    int code = UPDTShellExitCode(command);
    if (code != 0) {
        SYSLOG_ERR("fail to clear vexa boot folder (%s). WEXITSTATUS()=%d", folder, code);
    }
    code = bounded_format(command, "/bin/mkdir -p %s", folder) ? UPDTShellExitCode(command) : UPDT_SHELL_NOT_RUN;
    if (code != 0) {
        SYSLOG_ERR("fail to create vexa boot folder (%s). WEXITSTATUS()=%d", folder, code);
        SYSLOG_ERR("fail to make vexa boot folder (%s).", folder);
        return false;
    }
    return true;
}

// Copies the set in order and stops at the first name that fails: what was
// copied before it stays.
void copy_name_set(const NameSet& set, const char* folder)
{
    for (int i = 0; i < set.usable_count(); ++i) {
        char name[kNameEntryBytes];
        set.name(i, name);
        char quoted[kNameEntryBytes * 4 + 2];
        char command[1024];
        int code = shell_quote(quoted, name) && bounded_format(command, "/bin/cp -f %s %s", quoted, folder)
                       ? UPDTShellExitCode(command)
                       : UPDT_SHELL_NOT_RUN;
        if (code != 0) {
            SYSLOG_ERR("fail to backup image files. file(%s), to path(%s), WEXITSTATUS()=%d", name, folder, code);
            SYSLOG_ERR("fail to back up image to %s", folder);
            return;
        }
    }
    SYSLOG_ERR("successfully backup image for System Migration in path (%s).", folder);
}

// The part of the backup that runs while the system partition is mounted.
void backup_onto_mounted_root(const NameSet& set)
{
    struct statfs fs {};
    if (statfs(TMP_ROOT_PATH, &fs) != 0) {
        SYSLOG_ERR("failed to statfs %s", TMP_ROOT_PATH);
        SYSLOG_ERR("not enough space for backup vexa image.");
        return;
    }
    estimate_backup_space(fs, set);

    char folder[1024];
    if (!bounded_format(folder, "%s%s", TMP_ROOT_PATH, MIGRATION_IMAGE_DIR) || !prepare_backup_folder(folder)) {
        return;
    }
    copy_name_set(set, folder);
}

bool mount_system_partition()
{
    char device[32] = "";
    disk_sys_device_path_get(device, sizeof device);
    if (UPDTMountRootPartition(device) != 0) {
        SYSLOG_ERR("fail to mount root partition at %s", TMP_ROOT_PATH);
        return false;
    }
    return true;
}

// Creates an empty marker when missing; an existing one keeps its content.
bool create_marker(const char* name)
{
    char path[256];
    if (!bounded_format(path, "%s/%s", g_run.volume_path, name)) {
        return false;
    }
    unique_fd fd(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0770));
    return static_cast<bool>(fd);
}

// The first line of "createvolume" is the size the first boot gives the new
// volume; it is passed on as read, line end included.
void write_create_volume_markers(FILE* create_volume)
{
    char size[4095] = {};
    if (fgets(size, sizeof size, create_volume) == nullptr) {
        size[0] = '\0';
    }
    if (!create_marker(MARKER_INSTALL_PACKAGE)) {
        SYSLOG_ERR("create manutil_install_package failed");
        return;
    }
    if (!create_marker(MARKER_CREATE_VOLUME)) {
        SYSLOG_ERR("create assistant_install_create_vol failed");
        return;
    }
    char size_file[256];
    if (bounded_format(size_file, "%s/%s", g_run.volume_path, MARKER_VOLUME_SIZE)) {
        file_set_key_value(size_file, MARKER_VOLUME_SIZE_KEY, size, nullptr);
    }
}

}  // namespace

void UPDTMigrationImageBackup()
{
    if (conf_usbstation()) {
        return;
    }
    // The system partition is unmounted whatever happened in between, also
    // when it was never mounted.
    scope_guard unmount([] { UPDTUmount(TMP_ROOT_PATH); });

    NameSet set {};
    if (system_patch_file_get(".", set.bytes, sizeof set.bytes, &set.count) != 0) {
        SYSLOG_ERR("fail to get system patch file names");
        return;
    }
    if (!mount_system_partition()) {
        return;
    }
    backup_onto_mounted_root(set);
}

void UPDTPostAction()
{
    char path[4095];
    if (bounded_format(path, "%s/%s", g_run.package_dir, PATCH_CREATE_VOLUME)) {
        unique_file create_volume(fopen(path, "re"));
        if (create_volume) {
            write_create_volume_markers(create_volume.get());
        }
    }
    UPDTProgressSet(UPDT_STAGE_STAGING, UPDT_PROGRESS_STAGING_DONE);
    SYSLOG_ERR("==== Finish updater post-action ====");
}
