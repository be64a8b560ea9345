// This build carries no boot media writer yet. A package that asks for its
// boot media to be rewritten (one without "noflashupdate") must not be
// reported as applied, so the stage fails before it touches anything, and
// there is never anything to roll back.
#include "updater/boot_media.h"

#include "lib/log.h"

BootMediaOutcome UPDTBootMediaUpdate()
{
    SYSLOG_ERR("==== Start flash update ====");
    SYSLOG_ERR("boot media update is not available in this build");
    return {BootMediaOutcome::Kind::FailedWithoutRollback, 21, 'P'};
}

int UPDTBootRollbackOpen()
{
    return -1;
}

int UPDTBootRollbackRestore()
{
    return -1;
}

void UPDTBootRollbackClose() {}
