// Classifying a path as one of the appliance's volume mount points and
// reading its volume number.
#include <cctype>
#include <climits>
#include <cstring>

#include "lib/error.h"
#include "lib/fs_info.h"
#include "lib/log.h"

namespace {

struct VolumePrefix {
    const char* prefix;
    int32_t type;
    bool numbered;  // the rest must be digits, then the end or "/"
};

// Longer names first: "/volume" is a prefix of all the others.
constexpr VolumePrefix VOLUME_PREFIXES[] = {
    {"/volumeX", VOLUME_TYPE_X, true},
    {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false},
    {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {"/volume", VOLUME_TYPE_INTERNAL, true},
};

// The decimal number at the start of `text`, 0 when there is none. A number
// too large for the field saturates instead of wrapping.
int32_t leading_number(const char* text)
{
    int64_t number = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
        number = number * 10 + (*text - '0');
        if (number > INT32_MAX) {
            return INT32_MAX;
        }
    }
    return static_cast<int32_t>(number);
}

bool digits_then_end_or_slash(const char* text)
{
    text += strspn(text, "0123456789");
    return *text == '\0' || *text == '/';
}

}  // namespace

int volume_path_parse(const char* path, VOLUME_PATH* volume)
{
    if (path == nullptr || volume == nullptr) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }
    for (const VolumePrefix& p : VOLUME_PREFIXES) {
        const size_t length = strlen(p.prefix);
        if (strncmp(path, p.prefix, length) != 0) {
            continue;
        }
        const char* rest = path + length;
        if (p.numbered && !digits_then_end_or_slash(rest)) {
            break;
        }
        volume->number = leading_number(rest);
        volume->type = p.type;
        return 1;
    }
    SYSLOG(LOG_DEBUG, "NOT supported volume path: %s", path);
    return 0;
}
