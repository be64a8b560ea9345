// The name sets of the files kept for system migration, one per board kind,
// and the DMI board test that picks one.
#include <cstdio>
#include <cstring>

#include "lib/key_value.h"
#include "lib/log.h"
#include "lib/raii.h"
#include "lib/system_patch_file.h"

namespace {

using NameSet = char[SYSTEM_PATCH_FILE_COUNT][SYSTEM_PATCH_FILE_NAME_SIZE];

// The maker's own boards: EFI boot loader and the Insyde BIOS tool.
constexpr NameSet TAVRENK_NAMES = {
    "zImage",          "rd.gz",          "grub_cksum.vexa",        "updater",
    "VERSION",         "bios.ROM",       "platform.ini",           "isfl_drv_x64.ko",
    "lfdd_drv.ko",     "isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko", "H2OFFT-Lx64",
    "VexaBootLoader.efi",
};

// Other boards: the AMI BIOS tool and the GRUB legacy stage.
constexpr NameSet OTHER_BOARD_NAMES = {
    "zImage",       "rd.gz",
    "grub_cksum.vexa",          "updater",
    "VERSION",      "bios.ROM",
    "checksum.vexa",            "afulnx_26_64",
    "amifldrv_mod64_2_6_32.o",  "amifldrv_mod64_3_2_11.o",
    "amifldrv_mod64_3_10_35.o", "amifldrv_mod64.o",
    "stage2",
};

constexpr const char* TAVRENK_PRODUCT_NAME = "Tavrenk";
// The product name is read with a buffer of this size: at most 14 characters.
constexpr int PRODUCT_NAME_BUFFER_SIZE = 15;

}  // namespace

int dmi_product_is_tavrenk(const char* product_name_text)
{
    if (product_name_text == nullptr) {
        return 0;
    }
    char name[PRODUCT_NAME_BUFFER_SIZE] = {};
    for (int i = 0; i < PRODUCT_NAME_BUFFER_SIZE - 1 && product_name_text[i] != '\0'; ++i) {
        name[i] = product_name_text[i];
        if (name[i] == '\n') {
            break;
        }
    }
    if (string_trim_space(name, nullptr) < 0) {
        return 0;
    }
    return strcmp(name, TAVRENK_PRODUCT_NAME) == 0 ? 1 : 0;
}

int dmi_board_is_tavrenk()
{
    unique_file file(fopen(DMI_PRODUCT_NAME_PATH, "r"));
    if (!file) {
        SYSLOG_ERR("File not exist: %s", DMI_PRODUCT_NAME_PATH);
        return 0;
    }
    char name[PRODUCT_NAME_BUFFER_SIZE] = {};
    if (fgets(name, sizeof name, file.get()) == nullptr) {
        return 0;
    }
    return dmi_product_is_tavrenk(name);
}

int system_patch_file_names_get(int tavrenk_board, char* buffer, size_t size, int* count)
{
    if (buffer == nullptr || count == nullptr || size == 0) {
        SYSLOG_ERR("parameter cannot be NULL");
        return -1;
    }
    const NameSet& names = tavrenk_board ? TAVRENK_NAMES : OTHER_BOARD_NAMES;
    memcpy(buffer, names, size < sizeof names ? size : sizeof names);
    *count = SYSTEM_PATCH_FILE_COUNT;
    return 0;
}

int system_patch_file_get(const char* directory, char* buffer, size_t size, int* count)
{
    // Arguments first: a bad call reads no file.
    if (directory == nullptr || buffer == nullptr || count == nullptr || size == 0) {
        SYSLOG_ERR("parameter cannot be NULL");
        return -1;
    }
    return system_patch_file_names_get(dmi_board_is_tavrenk(), buffer, size, count);
}
