// The model's RAID and SAS configuration flags, each read once per process.
#include <cstring>

#include "lib/bounded_format.h"
#include "lib/disk.h"
#include "lib/key_value.h"
#include "lib/log.h"
#include "lib/popen_stream.h"

namespace {

bool g_raid_queried = false;
int g_support_raid = 0;

enum : int { SAS_UNKNOWN = -1 };
int g_support_sas = SAS_UNKNOWN;

}  // namespace

int conf_support_raid()
{
    if (g_raid_queried) {
        return g_support_raid;
    }
    // A query that cannot start is not repeated: the answer stays "no RAID".
    g_raid_queried = true;
    char command[128];
    bounded_format(command, "%s %s %s", GET_KEY_VALUE_PATH, VEXAINFO_CONF_PATH, "supportraid");
    unique_popen output(proc_popen(GET_KEY_VALUE_PATH, "r", VEXAINFO_CONF_PATH, "supportraid", nullptr));
    if (!output) {
        SYSLOG_ERR("Failed to popen cmd = '%s', errno=%m", command);
        return g_support_raid;
    }
    char line[8] = {};
    if (proc_fgets(line, sizeof line, output.get()) != nullptr && strncmp(line, "yes", 3) == 0) {
        g_support_raid = 1;
    }
    return g_support_raid;
}

int conf_support_sas()
{
    if (g_support_sas == SAS_UNKNOWN) {
        g_support_sas = conf_key_is_yes("supportsas") ? 1 : 0;
    }
    return g_support_sas;
}
