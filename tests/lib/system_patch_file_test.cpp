/*
 * Checks the board test and the patch-file name table. dmi_product_is_tavrenk must accept only the
 * exact, case-sensitive name, after trimming blanks and surrounding double quotes and ignoring
 * later lines. system_patch_file_names_get must write one fixed-size, NUL-padded entry per name
 * for the board its first argument picks. Each buffer is pre-filled with 'x', so any byte the call
 * must not write shows up unchanged. A short buffer still reports all thirteen names, and refused
 * arguments return -1 with the count untouched.
 */
#include "lib/system_patch_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Bytes the whole name set fills; the byte at this offset is the first one no call may write.
constexpr size_t SET_BYTES = SYSTEM_PATCH_FILE_COUNT * SYSTEM_PATCH_FILE_NAME_SIZE;

// Reads each entry only up to its first NUL, so padding never reaches the compared names.
std::vector<std::string> names_of(const char* block)
{
    std::vector<std::string> names;
    for (int i = 0; i < SYSTEM_PATCH_FILE_COUNT; ++i) {
        names.emplace_back(block + i * SYSTEM_PATCH_FILE_NAME_SIZE);
    }
    return names;
}

}  // namespace

TEST(DmiProductName, OnlyTheExactTrimmedNameIsTheMakersBoard)
{
    struct Case {
        const char* text;
        int tavrenk;
    } cases[] = {
        {"Tavrenk", 1},
        {"Tavrenk\n", 1},
        {" \tTavrenk \r\n", 1},
        {"\"Tavrenk\"\n", 1},
        {"Tavrenk\nsecond line\n", 1},
        {"TavrenkX\n", 0},
        {"Tavrenk2\n", 0},
        {"tavrenk\n", 0},
        {"Tavrenk Pro\n", 0},
        {"Tavren\n", 0},
        {"\nTavrenk\n", 0},
        {"'Tavrenk'\n", 0},
        {"", 0},
        {"Some Vendor Motherboard Name Of Many Characters\n", 0},
        {nullptr, 0},
    };
    // A null text is printed as "(null)" so the failure message never streams a null pointer.
    for (const auto& c : cases) {
        EXPECT_EQ(dmi_product_is_tavrenk(c.text), c.tavrenk) << (c.text ? c.text : "(null)");
    }
}

TEST(SystemPatchFile, NameSetPerBoardIn64ByteEntries)
{
    const std::vector<std::string> tavrenk = {
        "zImage", "rd.gz", "grub_cksum.vexa", "updater", "VERSION", "bios.ROM", "platform.ini",
        "isfl_drv_x64.ko", "lfdd_drv.ko", "isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko", "H2OFFT-Lx64",
        "VexaBootLoader.efi"};
    const std::vector<std::string> other = {
        "zImage", "rd.gz", "grub_cksum.vexa", "updater", "VERSION", "bios.ROM", "checksum.vexa",
        "afulnx_26_64", "amifldrv_mod64_2_6_32.o", "amifldrv_mod64_3_2_11.o", "amifldrv_mod64_3_10_35.o",
        "amifldrv_mod64.o", "stage2"};
    // Board 1 takes the first table and 0 the other; both hold thirteen names.
    for (int board : {1, 0}) {
        char buffer[1024];
        memset(buffer, 'x', sizeof buffer);
        int count = 0;
        ASSERT_EQ(system_patch_file_names_get(board, buffer, sizeof buffer, &count), 0);
        EXPECT_EQ(count, 13);
        EXPECT_EQ(names_of(buffer), board ? tavrenk : other);
        // Every entry is NUL-padded to its 64 bytes; nothing beyond the set is written.
        for (int i = 0; i < SYSTEM_PATCH_FILE_COUNT; ++i) {
            const char* entry = buffer + i * SYSTEM_PATCH_FILE_NAME_SIZE;
            for (size_t k = strlen(entry); k < SYSTEM_PATCH_FILE_NAME_SIZE; ++k) {
                ASSERT_EQ(entry[k], '\0') << board << " entry " << i;
            }
        }
        EXPECT_EQ(buffer[SET_BYTES], 'x');
    }
}

TEST(SystemPatchFile, SmallBufferGetsTheFirstBytesAndStillThirteen)
{
    char buffer[128];
    memset(buffer, 'x', sizeof buffer);
    int count = 0;
    // A length of 100 ends inside the second entry: bytes 64 to 99 hold "rd.gz" and its padding,
    // and byte 100 keeps its 'x'.
    ASSERT_EQ(system_patch_file_names_get(1, buffer, 100, &count), 0);
    EXPECT_EQ(count, 13);
    EXPECT_STREQ(buffer, "zImage");
    EXPECT_EQ(std::string(buffer + 64, 5), "rd.gz");
    EXPECT_EQ(buffer[99], '\0');
    EXPECT_EQ(buffer[100], 'x');
}

TEST(SystemPatchFile, BadArgumentsAreRefusedBeforeAnyFileIsRead)
{
    char buffer[1024];
    int count = -5;
    EXPECT_EQ(system_patch_file_get(nullptr, buffer, sizeof buffer, &count), -1);
    EXPECT_EQ(system_patch_file_get(".", nullptr, sizeof buffer, &count), -1);
    EXPECT_EQ(system_patch_file_get(".", buffer, 0, &count), -1);
    EXPECT_EQ(system_patch_file_get(".", buffer, sizeof buffer, nullptr), -1);
    EXPECT_EQ(system_patch_file_names_get(0, buffer, 0, &count), -1);
    // None of the refused calls above wrote the count.
    EXPECT_EQ(count, -5);
}
