#include "boot/partition_repair.h"

#include "lib/ext2_superblock.h"
#include "lib/proc.h"

#include <syslog.h>
#include <unistd.h>

#define REPAIR_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, "boot/partition_repair", __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// e2fsck's exit code bits: 1 errors corrected, 2 corrected and a restart
// wanted (for the root file system; not this one), 4 errors left, 8 an
// operational error (it could not check: the device busy or unreadable).
constexpr int kFsckErrorsLeft = 4;
constexpr int kFsckOperationalError = 8;

const char* state_text(Ext2State state)
{
    return state == Ext2State::Errors ? "has errors" : "was not unmounted cleanly";
}

// The exit code of e2fsck, or -1 when it was killed or could not be waited
// for (255: it could not be started).
int run_fsck(const char* option, const char* device)
{
    int code = proc_execl(BOOT_FSCK_PATH, PROC_FLAGS_STANDARD, option, device, static_cast<const char*>(nullptr));
    REPAIR_LOG("%s %s %s: exit %d", BOOT_FSCK_PATH, option, device, code);
    return code;
}

// Only an e2fsck that checked and found what preening may not repair alone
// is followed by -fy; one that could not check at all (the device busy,
// unreadable) would answer -fy no better.
bool preen_gave_up(int code)
{
    return code >= 0 && code < kFsckOperationalError && (code & kFsckErrorsLeft) != 0;
}

}  // namespace

void partition_repair_if_needed(const char* device)
{
    Ext2State state = ext2_device_state(device);
    if (state != Ext2State::NotClean && state != Ext2State::Errors) {
        return;
    }
    if (access(BOOT_FSCK_PATH, X_OK) != 0) {
        REPAIR_LOG("%s %s; no %s to check it: mounted unchecked", device, state_text(state), BOOT_FSCK_PATH);
        return;
    }
    REPAIR_LOG("%s %s: checking it before it is mounted", device, state_text(state));
    if (preen_gave_up(run_fsck("-p", device))) {
        run_fsck("-fy", device);
    }
}
