/*
 * Tells which system is installed. In a network install it comes from the record the analysis
 * handed over, kept in file-local state; otherwise it is read from the running root's version
 * record. The name is formatted from whichever record applies.
 */
#include "updater/installed_system.h"

#include "lib/bounded_format.h"
#include "updater/run_context.h"

namespace {

UPDT_SYSTEM_VERSION g_disk_system{};
bool g_disk_system_known = false;

void name_of(const UPDT_SYSTEM_VERSION& v, char (&name)[UPDT_SYSTEM_NAME_MAX + 1])
{
    // A name longer than 191 characters comes out empty rather than cut.
    if (!bounded_format(name, "%s %d.%d.%d.%d", v.unique, v.major, v.minor, v.build_phase, v.build_number)) {
        name[0] = '\0';
    }
}

}  // namespace

void UPDTInstalledSystemRemember(const UPDT_SYSTEM_VERSION& disk_system)
{
    g_disk_system = disk_system;
    g_disk_system_known = true;
}

bool UPDTInstalledSystemGet(UPDT_SYSTEM_VERSION* system)
{
    if (g_run.network_install) {
        if (g_disk_system_known) {
            *system = g_disk_system;
        }
        return g_disk_system_known;
    }
    int reason = 0;
    return UPDTSystemVersionGet("/", system, &reason) == 0;
}

void UPDTInstalledSystemName(char (&name)[UPDT_SYSTEM_NAME_MAX + 1])
{
    name[0] = '\0';
    UPDT_SYSTEM_VERSION system{};
    if (UPDTInstalledSystemGet(&system)) {
        name_of(system, name);
    }
}
