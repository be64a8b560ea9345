// The group update's copy of the kernel, the RAM disk and the loader
// configuration onto the factory partition, so that the factory boot starts
// the same system as the boot partition.
#include <cstdio>
#include <sys/stat.h>

#include "boot/boot_lock.h"
#include "lib/bounded_format.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "updater/factory_update.h"
#include "updater/run_context.h"

namespace {

constexpr int kAttempts = 5;

bool special_update_asked()
{
    struct stat st {};
    return g_run.group_update && lstat(FACTORY_SPECIAL_UPDATE_MARKER, &st) == 0;
}

// A file of the package and the directory of the factory partition it goes
// to (relative to the root, "" or ending with "/").
struct FactoryCopy {
    const char* source;
    const char* dir;
};

// Copied directly, not through the shell, from the package directory (the
// working directory, which the copy keeps). A target that does not fit is
// not copied to a cut path.
bool copy_to_factory(const FactoryCopy& copy)
{
    char target[128];
    if (!bounded_format(target, "%s/%s%s", BOOT_MOUNT_POINT, copy.dir, copy.source) ||
        proc_execl("/bin/cp", PROC_FLAGS_KEEP_CWD, "-af", copy.source, target, nullptr) != 0) {
        SYSLOG_UPDATER("Failed to update %s on vexaboot1", copy.source);
        return false;
    }
    return true;
}

// One attempt: open, copy until the first failure, close.
bool special_update_attempt(const FactoryLayout& layout)
{
    FactoryPartitionMount factory;
    if (!factory.mounted()) {
        SYSLOG_UPDATER("Failed to mount factory partition");
        return false;
    }
    const FactoryCopy copies[] = {
        {"rd.gz", ""},
        {"zImage", ""},
        {layout.config_file, layout.loader_dir},
    };
    for (const FactoryCopy& copy : copies) {
        if (!copy_to_factory(copy)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int UPDTFactorySpecialUpdate()
{
    if (!special_update_asked()) {
        return 0;
    }
    const FactoryLayout& layout = UPDTFactoryLayoutGet();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (special_update_attempt(layout)) {
            return 0;
        }
        SYSLOG_AS(LOG_INFO, "updater.c", "failed to specially update factory partition, retry %d", attempt);
    }
    SYSLOG_UPDATER("fail to specially upgrade factory partition");
    return -1;
}
