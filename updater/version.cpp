// Version records of an installed system and of an update package, and the
// board test.
#include "updater/version.h"

#include "lib/bounded_format.h"
#include "lib/key_value.h"
#include "lib/log.h"
#include "lib/system_patch_file.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// The value buffers of the version keys. A value must fit with its NUL or
// the read fails: a longer value is refused, never cut to another number.
constexpr int kUniqueSize = 129;
constexpr int kMajorSize = 5;
constexpr int kMinorSize = 5;
constexpr int kBuildPhaseSize = 17;
constexpr int kBuildNumberSize = 9;
constexpr int kExtractSizeSize = 128;

// Decimal as the version files have always been read: leading blanks and a
// sign allowed, conversion stops at the first non-digit, 0 when there is no
// number at all. A number beyond the type's range is held at its limit
// instead of wrapping.
int64_t decimal_int64(const char* text)
{
    // strtoll holds an out-of-range number at LLONG_MAX or LLONG_MIN.
    return static_cast<int64_t>(strtoll(text, nullptr, 10));
}

int32_t decimal_int32(const char* text)
{
    int64_t value = decimal_int64(text);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

// The comparable form of a version: 4.3 is 403, 5.0 is 500. Major and minor
// come from 5-byte buffers (at most 4 characters), so this cannot overflow.
int32_t version_number(int32_t major, int32_t minor) { return major * 100 + (minor % 100); }

bool read_key(const char* path, const char* key, char* buffer, int size)
{
    return file_get_key_value(path, key, buffer, size, 0) >= 1;
}

// One key of a version file, the buffer it is read into, and the words of
// the log line when it cannot be read.
struct KeyRead {
    const char* key;
    char* buffer;
    int size;
    const char* failure;
};

// Reads the keys in order and stops at the first that cannot be read.
// Returns that key's entry, or null when all were read.
template <size_t N>
const KeyRead* read_keys(const char* path, const KeyRead (&keys)[N])
{
    for (const KeyRead& k : keys) {
        if (!read_key(path, k.key, k.buffer, k.size)) {
            return &k;
        }
    }
    return nullptr;
}

}  // namespace

int UPDTSystemVersionGet(const char* root, UPDT_SYSTEM_VERSION* version, int* reason)
{
    if (version == nullptr || root == nullptr || reason == nullptr) {
        SYSLOG_ERR("bad parameters");
        return -1;
    }

    // The second part starts with "/", so the joined path holds a doubled
    // slash, which the file system reads as one. A root so long that the
    // path would be cut names another file: that is a failed read.
    char conf_path[128];
    bool conf_path_fits = bounded_format(conf_path, "%s/%s", root, VEXAINFO_CONF_PATH);
    char unique[kUniqueSize] = {};
    if (!conf_path_fits || !read_key(conf_path, "unique", unique, sizeof unique)) {
        SYSLOG_ERR("fail to read company in %s", conf_path);
        *reason = UPDT_REASON_SYSTEM_UNIQUE;
        return -1;
    }

    char version_path[128];
    bool version_path_fits = bounded_format(version_path, "%s/%s", root, SYSTEM_VERSION_FILE);
    char major[kMajorSize] = {};
    char minor[kMinorSize] = {};
    char build_phase[kBuildPhaseSize] = {};
    char build_number[kBuildNumberSize] = {};
    const KeyRead keys[] = {
        {"majorversion", major, kMajorSize, "fail to read major version"},
        {"minorversion", minor, kMinorSize, "fail to read minor version"},
        {"buildphase", build_phase, kBuildPhaseSize, "fail to read buildphase"},
        {"buildnumber", build_number, kBuildNumberSize, "fail to read buildnumber"},
    };
    const KeyRead* failed = version_path_fits ? read_keys(version_path, keys) : &keys[0];
    if (failed != nullptr) {
        SYSLOG_ERR("%s in %s", failed->failure, version_path);
        *reason = UPDT_REASON_SYSTEM_VERSION;
        return -1;
    }

    version->major = decimal_int32(major);
    version->minor = decimal_int32(minor);
    version->build_number = decimal_int32(build_number);
    version->build_phase = decimal_int32(build_phase);
    version->version = version_number(version->major, version->minor);
    memcpy(version->unique, unique, sizeof version->unique);

    if (version->build_number != 0 && version->version > 99) {
        return 0;
    }
    SYSLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build_number, major, minor);
    *reason = UPDT_REASON_SYSTEM_VERSION;
    return -1;
}

namespace {

// The package's VERSION must be a non-empty regular file that its owner may
// read; the updater runs as root and could read it anyway, but a package
// that does not allow it is not one to install.
bool patch_version_file_usable(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && st.st_size != 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) != 0;
}

}  // namespace

int UPDTPatchVersionGet(const char* directory, UPDT_PATCH_VERSION* version, int* reason)
{
    if (version == nullptr || directory == nullptr || reason == nullptr) {
        SYSLOG_ERR("bad parameters");
        return -1;
    }

    // The directory may come from the command line: a path that would be
    // cut names another file, so it is refused like an unusable one.
    char path[512];
    bool path_fits = bounded_format(path, "%s/%s", directory, "VERSION");
    if (!path_fits || !patch_version_file_usable(path)) {
        SYSLOG_ERR("the file [%s]", path);
        *reason = UPDT_REASON_PATCH_VERSION;
        return -1;
    }

    // A package for no model at all: refused without a line of its own;
    // its reason code says it all to the caller.
    char unique[kUniqueSize] = {};
    if (!read_key(path, "unique", unique, sizeof unique)) {
        *reason = UPDT_REASON_PATCH_UNIQUE;
        return -1;
    }

    char major[kMajorSize] = {};
    char minor[kMinorSize] = {};
    char build_phase[kBuildPhaseSize] = {};
    char build_number[kBuildNumberSize] = {};
    char extract_size[kExtractSizeSize] = {};
    char package_size[kExtractSizeSize] = {};
    char indexdb_size[kExtractSizeSize] = {};
    char vexahdpack_size[kExtractSizeSize] = {};
    const KeyRead keys[] = {
        {"majorversion", major, kMajorSize, "Fail to read new major version"},
        {"minorversion", minor, kMinorSize, "Fail to read new minor version"},
        {"buildphase", build_phase, kBuildPhaseSize, "Fail to read new build phase"},
        {"buildnumber", build_number, kBuildNumberSize, "Fail to read new build number"},
        {"extractsize", extract_size, kExtractSizeSize, "Fail to get patch size"},
        {"packageextractsize", package_size, kExtractSizeSize, "Fail to get package size"},
        {"indexdbextractsize", indexdb_size, kExtractSizeSize, "Fail to get indexdb size"},
        {"vexahdpackimgextractsize", vexahdpack_size, kExtractSizeSize, "Fail to get vexahdpack size"},
    };
    if (const KeyRead* failed = read_keys(path, keys); failed != nullptr) {
        SYSLOG_ERR("%s", failed->failure);
        *reason = UPDT_REASON_PATCH_VERSION;
        return -1;
    }

    memcpy(version->unique, unique, sizeof version->unique);
    version->major = decimal_int32(major);
    version->minor = decimal_int32(minor);
    version->build_phase = decimal_int32(build_phase);
    version->build_number = decimal_int32(build_number);
    version->version = version_number(version->major, version->minor);
    version->extract_size = decimal_int64(extract_size);
    version->package_extract_size = decimal_int64(package_size);
    version->indexdb_extract_size = decimal_int64(indexdb_size);
    version->vexahdpack_img_extract_size = decimal_int64(vexahdpack_size);

    if (version->build_number != 0 && version->version > 99) {
        return 0;
    }
    SYSLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build_number, major, minor);
    *reason = UPDT_REASON_PATCH_VERSION;
    return -1;
}

// The maker's own boards are told by their DMI product name; the library's
// test is shared with the choice of the migration image set.
int UPDTIsTavrenkBoard() { return dmi_board_is_tavrenk(); }
