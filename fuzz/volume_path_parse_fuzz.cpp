// Volume path classification on any path text, against the table of volume
// prefixes: type, number (held at its limit when too large) and refusal.
#include "fuzz/fuzz_support.h"
#include "lib/error.h"
#include "lib/fs_info.h"

#include <climits>

namespace {

// The result volume_path_parse must return (1 for a volume path, 0 otherwise) and, for 1, the
// number and type it must store.
struct Expected {
    int result;
    VOLUME_PATH volume;
};

bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Digits at the start of `rest`, 0 when there are none; past INT32_MAX the value is held there, so
// "99999999999" gives 2147483647.
int32_t leading_number(const std::string& rest)
{
    int64_t number = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') {
            break;
        }
        number = number * 10 + (c - '0');
        if (number > INT32_MAX) {
            return INT32_MAX;
        }
    }
    return static_cast<int32_t>(number);
}

Expected classify(const std::string& path)
{
    struct Prefix {
        const char* text;
        int32_t type;
        bool numbered;
    };
    // The bare "/volume" prefix begins every other one, so it must be tried last; the first prefix
    // that matches decides.
    const Prefix prefixes[] = {
        {"/volumeX", VOLUME_TYPE_X, true},          {"/volumeUSB", VOLUME_TYPE_USB, false},
        {"/volumeSATA", VOLUME_TYPE_SATA, false},   {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
        {"/volume", VOLUME_TYPE_INTERNAL, true},
    };
    for (const Prefix& p : prefixes) {
        if (!starts_with(path, p.text)) {
            continue;
        }
        const std::string rest = path.substr(strlen(p.text));
        if (p.numbered) {
            // After a numbered prefix only digits may follow, up to the end or a '/':
            // "/volume1/share" is accepted as number 1, while "/volume1a" and "/volumeabc" are
            // refused.
            const size_t digits = rest.find_first_not_of("0123456789");
            if (digits != std::string::npos && rest[digits] != '/') {
                return {0, {}};
            }
        }
        return {1, {leading_number(rest), p.type}};
    }
    return {0, {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::c_text(fuzz::bytes(data, size));
    const Expected expected = classify(path);
    // The -7 values show whether a refused path leaves the output untouched.
    VOLUME_PATH volume{-7, -7};
    FUZZ_CHECK(volume_path_parse(path.c_str(), &volume) == expected.result);
    if (expected.result == 1) {
        FUZZ_CHECK(volume.number == expected.volume.number && volume.type == expected.volume.type);
        FUZZ_CHECK(volume.number >= 0);
    } else {
        FUZZ_CHECK(volume.number == -7 && volume.type == -7);
    }
    FUZZ_CHECK(volume_path_parse(nullptr, &volume) == -1);
    FUZZ_CHECK(volume_path_parse(path.c_str(), nullptr) == -1);
    return 0;
}
