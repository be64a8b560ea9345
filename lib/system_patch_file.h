// The boot images and firmware tools of an update package that are kept on
// the system partition for a later move to other hardware, and the board
// test that chooses between the two sets.
#pragma once
#include <cstddef>

#define DMI_PRODUCT_NAME_PATH "/sys/class/dmi/id/product_name"

enum : int {
    SYSTEM_PATCH_FILE_COUNT = 13,
    SYSTEM_PATCH_FILE_NAME_SIZE = 64,  // each name NUL-padded to this size
};

// Copies the first min(size, 13 * 64) bytes of this board's name set into
// `buffer` and sets `count` to 13. -1 when an argument is null or size is 0.
int system_patch_file_get(const char* directory, char* buffer, size_t size, int* count);
// The same for a board whose kind is already known (1: the maker's own).
int system_patch_file_names_get(int tavrenk_board, char* buffer, size_t size, int* count);

// 1 when a DMI product name text names the maker's own board: its first
// line, at most 14 characters of it, trimmed of blanks and one pair of
// double quotes, is exactly "Tavrenk".
int dmi_product_is_tavrenk(const char* product_name_text);

// The board test on this machine's DMI product name file; a file that
// cannot be opened is logged and reads as another board.
int dmi_board_is_tavrenk();
