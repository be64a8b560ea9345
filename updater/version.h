// Version records of an installed system and of an update package, and the
// board test that tells the maker's own x86 boards from others.
#pragma once
#include <cstdint>

#define SYSTEM_VERSION_FILE "/etc.defaults/VERSION"

struct UPDT_SYSTEM_VERSION {
    char unique[129];
    int32_t major;
    int32_t minor;
    int32_t version;  // major * 100 + (minor % 100)
    int32_t build_number;
    int32_t build_phase;
};

struct UPDT_PATCH_VERSION {
    char unique[129];
    int32_t major;
    int32_t minor;
    int32_t build_phase;
    int32_t build_number;
    int32_t version;  // major * 100 + (minor % 100)
    int64_t extract_size;          // KiB
    int64_t package_extract_size;  // KiB
    int64_t indexdb_extract_size;  // KiB
    int64_t vexahdpack_img_extract_size;  // KiB
};

// Reason codes of the readers.
enum : int {
    UPDT_REASON_SYSTEM_VERSION = 6,
    UPDT_REASON_PATCH_VERSION = 7,
    UPDT_REASON_SYSTEM_UNIQUE = 8,
    UPDT_REASON_PATCH_UNIQUE = 9,
};

int UPDTSystemVersionGet(const char* root, UPDT_SYSTEM_VERSION* version, int* reason);
int UPDTPatchVersionGet(const char* directory, UPDT_PATCH_VERSION* version, int* reason);
// 1 when the DMI product name is exactly "Tavrenk" (the maker's own x86
// boards), else 0; any problem reading it reads as another board.
int UPDTIsTavrenkBoard();

