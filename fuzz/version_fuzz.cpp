// The version readers of the installed system and of a package on any
// VERSION text, written to files under a private /tmp that serves as the
// system's root and as the package directory. Results, reason codes and every
// number are compared with what the key-value grammar gives for each key.
#include "fuzz/fuzz_support.h"
#include "fuzz/key_value_model.h"
#include "fuzz/private_tmp.h"
#include "updater/version.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>

namespace {

constexpr const char* kRoot = "/tmp/ver";
constexpr const char* kPackage = "/tmp/ver/pkg";

void write_file(const char* path, const std::string& content)
{
    FILE* f = fopen(path, "w");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(content.data(), 1, content.size(), f) == content.size());
    FUZZ_CHECK(fclose(f) == 0);
}

// A key is read when it has a value that fits its buffer with the NUL.
bool read_key(const std::string& content, const char* key, int size, std::string& value)
{
    const model::Lookup l = model::get(content, key, false);
    if (l.result < 1 || l.result > size) {
        return false;
    }
    value = l.value;
    return true;
}

int64_t decimal64(const std::string& text) { return strtoll(text.c_str(), nullptr, 10); }

int32_t decimal32(const std::string& text)
{
    const int64_t v = decimal64(text);
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

struct Numbers {
    int32_t major, minor, build_phase, build_number, version;
};

// The four version keys; false when one cannot be read.
bool read_numbers(const std::string& content, Numbers& n)
{
    std::string major, minor, phase, number;
    if (!read_key(content, "majorversion", 5, major) || !read_key(content, "minorversion", 5, minor) ||
        !read_key(content, "buildphase", 17, phase) || !read_key(content, "buildnumber", 9, number)) {
        return false;
    }
    n = {decimal32(major), decimal32(minor), decimal32(phase), decimal32(number), 0};
    n.version = n.major * 100 + n.minor % 100;
    return true;
}

// `directory` spelled with "/." steps (and one doubled "/" when needed) so
// that the text is exactly `length` characters long and names the same
// directory.
std::string spelled_long(const std::string& directory, size_t length)
{
    std::string text = directory;
    while (text.size() + 2 <= length) {
        text += "/.";
    }
    if (text.size() < length) {
        text += "/";
    }
    return text;
}

void check_system(const std::string& content, const std::string& root = kRoot)
{
    UPDT_SYSTEM_VERSION v{};
    int reason = 0;
    const int result = UPDTSystemVersionGet(root.c_str(), &v, &reason);
    // The configuration path "%s//etc.defaults/vexainfo.conf" has 127
    // characters of room: a longer root names no file that can be read.
    if (root.size() + 28 > 127) {
        FUZZ_CHECK(result == -1 && reason == UPDT_REASON_SYSTEM_UNIQUE);
        return;
    }
    std::string unique;
    Numbers n{};
    if (!read_key(content, "unique", 129, unique)) {
        FUZZ_CHECK(result == -1 && reason == UPDT_REASON_SYSTEM_UNIQUE);
        return;
    }
    if (!read_numbers(content, n) || n.build_number == 0 || n.version <= 99) {
        FUZZ_CHECK(result == -1 && reason == UPDT_REASON_SYSTEM_VERSION);
        return;
    }
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(std::string(v.unique) == unique);
    FUZZ_CHECK(v.major == n.major && v.minor == n.minor && v.build_phase == n.build_phase &&
               v.build_number == n.build_number && v.version == n.version);
}

void check_patch(const std::string& content, const std::string& directory = kPackage)
{
    UPDT_PATCH_VERSION v{};
    int reason = 0;
    const int result = UPDTPatchVersionGet(directory.c_str(), &v, &reason);
    // "%s/VERSION" has 511 characters of room: a longer directory is
    // refused like an unusable VERSION.
    if (content.empty() || directory.size() + 8 > 511) {
        FUZZ_CHECK(result == -1 && reason == UPDT_REASON_PATCH_VERSION);
        return;
    }
    std::string unique;
    if (!read_key(content, "unique", 129, unique)) {
        FUZZ_CHECK(result == -1 && reason == UPDT_REASON_PATCH_UNIQUE);
        return;
    }
    Numbers n{};
    std::string sizes[4];
    const char* size_keys[4] = {"extractsize", "packageextractsize", "indexdbextractsize",
                                "vexahdpackimgextractsize"};
    bool read = read_numbers(content, n);
    for (int i = 0; read && i < 4; ++i) {
        read = read_key(content, size_keys[i], 128, sizes[i]);
    }
    if (!read || n.build_number == 0 || n.version <= 99) {
        FUZZ_CHECK(result == -1 && reason == UPDT_REASON_PATCH_VERSION);
        return;
    }
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(std::string(v.unique) == unique);
    FUZZ_CHECK(v.major == n.major && v.minor == n.minor && v.build_phase == n.build_phase &&
               v.build_number == n.build_number && v.version == n.version);
    FUZZ_CHECK(v.extract_size == decimal64(sizes[0]) && v.package_extract_size == decimal64(sizes[1]) &&
               v.indexdb_extract_size == decimal64(sizes[2]) &&
               v.vexahdpack_img_extract_size == decimal64(sizes[3]));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_enter_private_tmp();
    for (const char* directory : {kRoot, "/tmp/ver/etc.defaults", kPackage}) {
        if (mkdir(directory, 0755) != 0 && errno != EEXIST) {
            perror(directory);
            abort();
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One text serves as the configuration file (for "unique") and as both
    // VERSION files, which is how a package's VERSION looks anyway.
    const std::string content = fuzz::bytes(data, size);
    write_file("/tmp/ver/etc.defaults/vexainfo.conf", content);
    write_file("/tmp/ver/etc.defaults/VERSION", content);
    write_file("/tmp/ver/pkg/VERSION", content);
    check_system(content);
    check_patch(content);
    // The same files through directory names at the edge of the path room.
    for (size_t length : {99, 100}) {
        check_system(content, spelled_long(kRoot, length));
    }
    for (size_t length : {503, 504}) {
        check_patch(content, spelled_long(kPackage, length));
    }
    return 0;
}
