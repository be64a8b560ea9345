// The Insyde path of the BIOS update, on the maker's own boards: the tool
// needs its two drivers loaded from the system's module directory and always
// flashes the image it is given.
#include "updater/bios_update.h"

#include <cerrno>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/bounded_format.h"
#include "lib/error.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/raii.h"
#include "updater/bios_files.h"
#include "updater/mount_helpers.h"

namespace {

using PathBuffer = char[4096];

// The copy runs from "/", so the package's driver is named by its full path.
bool driver_copied(const char* package_dir, const char* name, const char* target)
{
    PathBuffer source;
    bool copied = package_dir != nullptr && bounded_format(source, "%s/%s", package_dir, name) &&
                  proc_exec("/bin/cp", source, target, nullptr, nullptr) == 0;
    if (!copied) {
        SYSLOG_UPDATER("driver module copy fail");
    }
    return copied;
}

// A system without the drivers gets the package's: those built for its
// kernel when the package has them, else the generic ones.
bool drivers_installed(const char* release)
{
    if (bios_file_exists(INSYDE_ISFL_DRIVER) && bios_file_exists(INSYDE_LFDD_DRIVER)) {
        return true;
    }
    const InsydeDriverSources sources = UPDTInsydeDriverSourcesSelect(release);
    if (!sources.kernel_specific) {
        SYSLOG_UPDATER("Can't find correct isfl and lfdd driver, insert current isfl and lfdd");
    }
    PathBuffer cwd;
    const char* package_dir = getcwd(cwd, sizeof cwd);
    return driver_copied(package_dir, sources.isfl, INSYDE_ISFL_DRIVER) &&
           driver_copied(package_dir, sources.lfdd, INSYDE_LFDD_DRIVER);
}

bool needed_files_present()
{
    for (const char* path : {INSYDE_PLATFORM_FILE, INSYDE_TOOL, INSYDE_ISFL_DRIVER, INSYDE_LFDD_DRIVER}) {
        if (!bios_file_exists(path)) {
            SYSLOG_UPDATER("Bios upgrade needed file is not exist");
            return false;
        }
    }
    return true;
}

bool device_nodes_created()
{
    if (!bios_char_node_create(BIOS_MEM_NODE, 1, 1)) {
        int err = errno;
        SYSLOG_UPDATER("fail to mknod /dev/mem, errno=%d", err);
        return false;
    }
    if (!bios_char_node_create(BIOS_ISFL_NODE, 100, 0)) {
        int err = errno;
        SYSLOG_UPDATER("fail to mknod /dev/isfl, errno=%d", err);
        return false;
    }
    return true;
}

bool drivers_loaded()
{
    if (proc_exec(INSMOD_PATH, INSYDE_ISFL_DRIVER, nullptr, nullptr, nullptr) != 0 ||
        proc_exec(INSMOD_PATH, INSYDE_LFDD_DRIVER, nullptr, nullptr, nullptr) != 0) {
        SYSLOG_UPDATER("insert module failed!");
        return false;
    }
    return true;
}

// The tool's exit codes 5 and 7 report a flash that completed and wants
// the restart the update ends with anyway.
bool flash_succeeded(int code)
{
    return code == 0 || code == 5 || code == 7;
}

int flash()
{
    BiosCommandLine command;
    int code = bios_command_format(command, "./%s %s -BIOS -ALL -N", INSYDE_TOOL, BIOS_IMAGE)
                   ? UPDTShellExitCode(command)
                   : UPDT_SHELL_NOT_RUN;
    if (flash_succeeded(code)) {
        return UPDT_BIOS_DONE;
    }
    ERROR_SET(ERROR_EXEC_FAILED);
    SYSLOG_UPDATER("%s failed!", command);
    return UPDT_BIOS_FAILED;
}

void unload_drivers()
{
    proc_exec(RMMOD_PATH, INSYDE_ISFL_MODULE, nullptr, nullptr, nullptr);
    proc_exec(RMMOD_PATH, INSYDE_LFDD_MODULE, nullptr, nullptr, nullptr);
}

}  // namespace

int UPDTBiosUpdateInsyde()
{
    // Whatever happens, no driver stays loaded: one left behind would make
    // the next load fail.
    scope_guard unload(unload_drivers);
    struct utsname names {};
    if (uname(&names) != 0) {
        SYSLOG_UPDATER("fail to get architecture type");
        return UPDT_BIOS_FAILED;
    }
    if (!drivers_installed(names.release) || !needed_files_present() || !device_nodes_created() ||
        !drivers_loaded()) {
        return UPDT_BIOS_FAILED;
    }
    return flash();
}
