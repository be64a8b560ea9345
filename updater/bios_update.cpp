// The BIOS update, and its AMI path: the tool reports the installed BIOS
// version and the image's, and only a newer image of the same platform
// family is flashed.
#include "updater/bios_update.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/durable_file.h"
#include "lib/log.h"
#include "updater/bios_files.h"
#include "updater/mount_helpers.h"
#include "updater/run_context.h"
#include "updater/version.h"

namespace {

// On these models an installed system up to this build makes the
// installation assistant time out while the BIOS is being flashed, so the
// installation environment leaves the BIOS alone there.
constexpr const char* kAssistantTimeoutModels[] = {"vexacorp_platk_qc3000pe+", "vexacorp_platk_qb9000pe+"};
constexpr int kAssistantTimeoutLastBuild = 2378;

// A flash that does not take is tried again, three runs in all.
constexpr int kFlashRuns = 3;

struct pipe_closer {
    void operator()(FILE* f) const { pclose(f); }
};
using unique_pipe = std::unique_ptr<FILE, pipe_closer>;

// The BIOS of the 1xx family takes its own image, "bios100.ROM".
bool is_1xx_family(int version)
{
    return version >= 100 && version <= 199;
}

int platform_family(int version)
{
    return version / 100;
}

// The installed and the image's BIOS version, read from the tool's saved
// output with get_key_value. Both answers land in one buffer that is not
// cleared in between: an image query that answers nothing leaves the
// installed version's digits, so such an image reads as the installed
// version and is not flashed.
class AmiVersionReader {
public:
    explicit AmiVersionReader(const char* tool) : tool_(tool) {}

    bool installed(int& version)
    {
        BiosCommandLine command;
        bool read = bios_command_format(command, "./%s %s > %s", tool_, "/s", AMI_OLD_VERSION_FILE) &&
                    UPDTShellExitCode(command) == 0 && read_value(AMI_OLD_VERSION_FILE, "System ROM ID", version);
        if (!read) {
            SYSLOG_UPDATER("failed to get old BIOS version");
        }
        return read;
    }

    bool image(int& version)
    {
        BiosCommandLine command;
        bool read =
            bios_command_format(command, "./%s %s %s > %s", tool_, BIOS_IMAGE, "/u", AMI_NEW_VERSION_FILE) &&
            UPDTShellExitCode(command) == 0 && read_value(AMI_NEW_VERSION_FILE, "ROM File ROM ID", version);
        if (!read) {
            SYSLOG_UPDATER("failed to get new BIOS version");
        }
        return read;
    }

private:
    // The key holds blanks, so it goes to the shell in double quotes.
    bool read_value(const char* file, const char* key, int& version)
    {
        BiosCommandLine command;
        if (!bios_command_format(command, "%s %s %s%s%s", GET_KEY_VALUE_PATH, file, "\"", key, "\"")) {
            return false;
        }
        unique_pipe answer(popen(command, "r"));
        if (!answer) {
            return false;
        }
        if (fgets(answer_, sizeof answer_, answer.get()) == nullptr) {
            // Nothing printed: the buffer keeps what it held.
        }
        version = static_cast<int>(strtol(answer_, nullptr, 10));
        return true;
    }

    const char* tool_;
    char answer_[8] = {};  // the first line of an answer, at most 7 characters
};

// Kernels without a driver of their own in the package use the system's
// driver when it has one, else the package's generic 64-bit driver.
bool generic_driver_ready()
{
    if (bios_file_exists(AMI_SYSTEM_DRIVER)) {
        unlink(AMI_DRIVER_GENERIC_64);
        if (symlink(AMI_SYSTEM_DRIVER, AMI_DRIVER_GENERIC_64) != 0) {
            SYSLOG_UPDATER("fail to link bios module");
            return false;
        }
        return true;
    }
    if (!bios_file_exists(AMI_DRIVER_GENERIC_64)) {
        SYSLOG_UPDATER("Bios upgrade needed kernel module is not exist");
        return false;
    }
    return true;
}

bool package_files_ready(const AmiBiosTools& tools)
{
    if (!bios_file_exists(BIOS_IMAGE) || !bios_file_exists(tools.tool) ||
        (!tools.system_driver_fallback && !bios_file_exists(tools.driver))) {
        SYSLOG_UPDATER("Bios upgrade needed file is not exist");
        return false;
    }
    return !tools.system_driver_fallback || generic_driver_ready();
}

// The tool loads its driver under one fixed name.
bool driver_linked(const AmiBiosTools& tools)
{
    unlink(AMI_DRIVER_LOADED);
    if (symlink(tools.driver, AMI_DRIVER_LOADED) != 0) {
        SYSLOG_UPDATER("fail to rename bios module");
        return false;
    }
    return true;
}

// Everything the tool needs before it can be asked anything: the memory
// device, the right tool and the driver for the running kernel.
bool tools_prepared(AmiBiosTools& tools)
{
    if (!bios_char_node_create(BIOS_MEM_NODE, 1, 1)) {
        int err = errno;
        SYSLOG_UPDATER("fail to mknod /dev/mem, errno=%d", err);
        return false;
    }
    struct utsname names {};
    if (uname(&names) != 0) {
        SYSLOG_UPDATER("fail to get architecture type");
        return false;
    }
    tools = UPDTAmiBiosToolsSelect(names.machine, names.release);
    if (tools.kernel_64bit) {
        SYSLOG_UPDATER("Kernel Version: %s\n", names.release);
    }
    return package_files_ready(tools) && driver_linked(tools);
}

bool image_1xx_in_place()
{
    if (!bios_file_exists(BIOS_IMAGE_1XX)) {
        SYSLOG_UPDATER("Bios upgrade needed file is not exist");
        return false;
    }
    // A copy, not a move: "bios100.ROM" stays in the package, so a run of the
    // same package after any later failure flashes the same image again.
    // In the package directory on the data volume, whose journal flushes.
    if (durable_file_copy(BIOS_IMAGE_1XX, BIOS_IMAGE, nullptr) != 0) {
        SYSLOG_UPDATER("fail to rename bios image");
        return false;
    }
    return true;
}

bool on_assistant_timeout_list(const char* unique)
{
    for (const char* model : kAssistantTimeoutModels) {
        if (strcmp(unique, model) == 0) {
            return true;
        }
    }
    return false;
}

// The 1xx family is exempt: its flash is not the one that takes too long.
bool flash_would_time_out_assistant(int old_version)
{
    if (is_1xx_family(old_version) || !g_run.network_install) {
        return false;
    }
    UPDT_SYSTEM_VERSION system {};
    int reason = 0;
    return UPDTSystemVersionGet("/", &system, &reason) == 0 && system.build_number <= kAssistantTimeoutLastBuild &&
           on_assistant_timeout_list(system.unique);
}

bool flashed(const char* tool)
{
    BiosCommandLine command;
    int code = UPDT_SHELL_NOT_RUN;
    if (bios_command_format(command, "./%s %s %s", tool, BIOS_IMAGE, "/p /b /n /x")) {
        for (int run = 0; run < kFlashRuns && code != 0; ++run) {
            code = UPDTShellExitCode(command);
        }
    }
    if (code != 0) {
        SYSLOG_UPDATER("fail execute %s %s", tool, BIOS_IMAGE);
        return false;
    }
    return true;
}

int ami_bios_update()
{
    AmiBiosTools tools {};
    if (!tools_prepared(tools)) {
        return UPDT_BIOS_FAILED;
    }
    AmiVersionReader versions(tools.tool);
    int old_version = 0;
    int new_version = 0;
    if (!versions.installed(old_version) || (is_1xx_family(old_version) && !image_1xx_in_place()) ||
        !versions.image(new_version)) {
        return UPDT_BIOS_FAILED;
    }
    if (platform_family(old_version) != platform_family(new_version)) {
        SYSLOG_UPDATER("Platform is not matched, don't upgrade BIOS!! old bios %d, new bios %d", old_version,
                       new_version);
        return UPDT_BIOS_FAILED;
    }
    if (old_version >= new_version) {
        return UPDT_BIOS_DONE;
    }
    if (flash_would_time_out_assistant(old_version)) {
        SYSLOG_UPDATER("Skip BIOS upgrade, this version will cause Assistant timeout");
        return UPDT_BIOS_FAILED;
    }
    if (!flashed(tools.tool)) {
        return UPDT_BIOS_FAILED;
    }
    SYSLOG_UPDATER("BIOS upgrade finished!");
    return UPDT_BIOS_FLASHED;
}

}  // namespace

int UPDTBiosUpdate()
{
    // Most packages carry no BIOS image: nothing to flash, on any board.
    if (!bios_file_exists(BIOS_IMAGE)) {
        return UPDT_BIOS_DONE;
    }
    if (UPDTIsTavrenkBoard() == 1) {
        return UPDTBiosUpdateInsyde();
    }
    return ami_bios_update();
}
