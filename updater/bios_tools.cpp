// Which vendor tool and driver fit the running kernel. The drivers are built
// for one kernel each, so the choice follows uname's release.
#include "updater/bios_update.h"

#include <cstring>

#include "updater/bios_files.h"

namespace {

struct AmiKernelDriver {
    const char* release;  // matched anywhere in uname's release
    const char* driver;
};

// In order: the first release found in uname's release wins.
constexpr AmiKernelDriver kAmiKernelDrivers[] = {
    {"2.6.32", "amifldrv_mod64_2_6_32.o"},
    {"3.2.11", "amifldrv_mod64_3_2_11.o"},
    {"3.10.35", "amifldrv_mod64_3_10_35.o"},
};

bool contains(const char* text, const char* part)
{
    return text != nullptr && strstr(text, part) != nullptr;
}

}  // namespace

AmiBiosTools UPDTAmiBiosToolsSelect(const char* machine, const char* release)
{
    // Every 32-bit kernel the appliance shipped takes the one 32-bit driver.
    if (!contains(machine, "x86_64")) {
        return {"amifldrv_mod32.o", AMI_TOOL_32, false, false};
    }
    for (const AmiKernelDriver& row : kAmiKernelDrivers) {
        if (contains(release, row.release)) {
            return {row.driver, AMI_TOOL_64, false, true};
        }
    }
    return {AMI_DRIVER_GENERIC_64, AMI_TOOL_64, true, true};
}

InsydeDriverSources UPDTInsydeDriverSourcesSelect(const char* release)
{
    if (contains(release, "3.2.40")) {
        return {"isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko", true};
    }
    return {"isfl_drv_x64.ko", "lfdd_drv.ko", false};
}
