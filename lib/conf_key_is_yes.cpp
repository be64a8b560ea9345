// The yes/no flags of the appliance configuration file.
#include "lib/key_value.h"
#include "lib/proc.h"

#include <cstring>
#include <strings.h>

namespace {

struct CachedFlag {
    bool computed = false;
    int value = 0;
};

CachedFlag g_usbstation;
CachedFlag g_support_ubifs_volume;

}  // namespace

int conf_key_is_yes(const char* key)
{
    if (key == nullptr) {
        return 0;
    }
    // Room for "yes" and a little more: a longer value does not fit and
    // leaves the buffer empty, so it reads as off.
    char value[5] = {};
    file_get_key_value(VEXAINFO_CONF_PATH, key, value, sizeof value, 0);
    return strcmp(value, "yes") == 0 ? 1 : 0;
}

int conf_usbstation()
{
    if (!g_usbstation.computed) {
        g_usbstation.computed = true;
        g_usbstation.value = conf_key_is_yes("usbstation");
    }
    return g_usbstation.value;
}

int conf_support_ubifs_volume()
{
    if (g_support_ubifs_volume.computed) {
        return g_support_ubifs_volume.value;
    }
    // Marked before trying: a lookup that fails once is not retried.
    g_support_ubifs_volume.computed = true;
    FILE* out = proc_popen(GET_KEY_VALUE_PATH, "r", VEXAINFO_CONF_PATH, "support_ubifs_volume",
                           static_cast<const char*>(nullptr));
    if (out == nullptr) {
        return g_support_ubifs_volume.value;
    }
    char line[128];
    if (proc_fgets(line, sizeof line, out) != nullptr && strncasecmp(line, "yes", 3) == 0) {
        g_support_ubifs_volume.value = 1;
    }
    proc_pclose(out);
    return g_support_ubifs_volume.value;
}
