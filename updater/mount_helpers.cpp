#include "updater/mount_helpers.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/wait.h>

#include "lib/bounded_format.h"
#include "lib/fs_info.h"
#include "lib/log.h"

namespace {

struct fs_info_deleter {
    void operator()(FS_INFO* info) const { fs_info_free(info); }
};
using unique_fs_info = std::unique_ptr<FS_INFO, fs_info_deleter>;

// Formats a command line into the 1024-byte buffer the helpers use. A line
// that does not fit is not run at all: a cut line would act on another path.
template <size_t N>
__attribute__((format(printf, 2, 3))) bool format_command(char (&line)[N], const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool fitted = bounded_vformat(line, N, fmt, ap);
    va_end(ap);
    if (!fitted) {
        SYSLOG_ERR("command line too long, not run: [%s...]", line);
    }
    return fitted;
}

// True when `mount_point` is in the mount table with exactly `device`
// mounted on it. A failed lookup counts as not mounted.
bool mounted_from(const char* device, const char* mount_point)
{
    FS_INFO* raw = nullptr;
    int entries = fs_info_get(mount_point, &raw);
    unique_fs_info info(raw);
    return entries >= 1 && info && strcmp(info->device, device) == 0;
}

// Creates `mount_point` with its parents; the exit code of mkdir.
int make_mount_point(const char* mount_point)
{
    char line[1024];
    if (!format_command(line, "/bin/mkdir -p %s > /dev/null 2>&1", mount_point)) {
        return UPDT_SHELL_NOT_RUN;
    }
    return UPDTShellExitCode(line);
}

}  // namespace

int UPDTShellRun(const char* command, int* exit_code)
{
    int status = system(command);
    if (status == -1) {
        *exit_code = UPDT_SHELL_NOT_RUN;
    } else if (WIFSIGNALED(status)) {
        *exit_code = 128 + WTERMSIG(status);
    } else {
        *exit_code = WEXITSTATUS(status);
    }
    return status;
}

int UPDTShellExitCode(const char* command)
{
    int code = UPDT_SHELL_NOT_RUN;
    UPDTShellRun(command, &code);
    return code;
}

int UPDTExecute(const char* command)
{
    if (command == nullptr) {
        return -1;
    }
    int code = UPDT_SHELL_NOT_RUN;
    int status = UPDTShellRun(command, &code);
    if (status == -1) {
        SYSLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, command, -1);
        return -1;
    }
    // A command ended by a signal has no exit code; it did not succeed.
    if (WIFSIGNALED(status)) {
        SYSLOG_ERR("%s(%d): failed to execute cmd=[%s], killed by signal %d", __func__, __LINE__,
                   command, WTERMSIG(status));
        return -1;
    }
    if (code != 0) {
        SYSLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, command, code);
        return -1;
    }
    return 0;
}

int UPDTUmount(const char* mount_point)
{
    if (mount_point == nullptr) {
        return 1;
    }
    char line[1024];
    if (!format_command(line, "/bin/umount -f %s", mount_point)) {
        return UPDT_SHELL_NOT_RUN;
    }
    return UPDTShellExitCode(line);
}

int UPDTMountVolume(const char* device, const char* mount_point, bool ubifs)
{
    if (device == nullptr || device[0] == '\0' || mount_point == nullptr) {
        SYSLOG_ERR("Fail to mount volume [%s] on [%s]", device ? device : "", mount_point ? mount_point : "");
        return 1;
    }
    int code = make_mount_point(mount_point);
    if (code != 0) {
        SYSLOG_ERR("Fail to make directory [%s]", mount_point);
        return code;
    }
    if (mounted_from(device, mount_point)) {
        SYSLOG_ERR("root [%s] is already mounted on [%s]", device, mount_point);
        return 0;
    }
    char line[1024];
    code = format_command(line, "/bin/mount %s %s %s", ubifs ? "-t ubifs" : "", device, mount_point)
               ? UPDTShellExitCode(line)
               : UPDT_SHELL_NOT_RUN;
    if (code != 0) {
        SYSLOG_ERR("Fail to mount volume [%s] on [%s]", device, mount_point);
    }
    return code;
}

int UPDTMountRootPartition(const char* device)
{
    // Without a device, "mount /tmpRoot" would mount whatever the file system
    // table names for that path; the system partition lookup failed instead.
    if (device == nullptr || device[0] == '\0') {
        SYSLOG_ERR("mount root partition failed. devPath=%s, path=%s", "", TMP_ROOT_PATH);
        return 1;
    }
    int code = make_mount_point(TMP_ROOT_PATH);
    if (code != 0) {
        SYSLOG_ERR("fail to make directory :%s", TMP_ROOT_PATH);
        return code;
    }
    if (mounted_from(device, TMP_ROOT_PATH)) {
        SYSLOG_ERR("already mounted. dev=%s, path=%s", device, TMP_ROOT_PATH);
        return 0;
    }
    char line[1024];
    code = format_command(line, "/bin/mount %s %s", device, TMP_ROOT_PATH) ? UPDTShellExitCode(line)
                                                                           : UPDT_SHELL_NOT_RUN;
    if (code != 0) {
        SYSLOG_ERR("mount root partition failed. devPath=%s, path=%s", device, TMP_ROOT_PATH);
    }
    return code;
}
