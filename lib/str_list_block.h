// Layout helpers shared by the string-list functions: where the item array
// starts and how an item offset becomes an address. Items hold offsets from
// the start of the block, so they stay 4 bytes wide on every platform.
#pragma once
#include <cstdint>

#include "lib/str_list.h"

// Bytes taken by the header before the item array.
inline constexpr int32_t STR_LIST_HEADER_SIZE = static_cast<int32_t>(sizeof(STR_LIST));
// Bytes one item costs in the block.
inline constexpr int32_t STR_LIST_ITEM_SIZE = static_cast<int32_t>(sizeof(int32_t));
// The smallest block a list is ever given.
inline constexpr int32_t STR_LIST_MIN_SIZE = 512;

inline int32_t* str_list_items(STR_LIST* list)
{
    return reinterpret_cast<int32_t*>(list + 1);
}

inline const int32_t* str_list_items(const STR_LIST* list)
{
    return reinterpret_cast<const int32_t*>(list + 1);
}

inline char* str_list_base(STR_LIST* list) { return reinterpret_cast<char*>(list); }

inline const char* str_list_base(const STR_LIST* list) { return reinterpret_cast<const char*>(list); }

// Offset of the empty string: the block's last byte.
inline int32_t str_list_empty_offset(const STR_LIST* list) { return list->size - 1; }

// Puts a fresh header into a block of `size` bytes: no items, all space free,
// texts to start at the end, the last byte zeroed as the shared empty string.
inline void str_list_init(STR_LIST* list, int32_t size, int32_t mode)
{
    list->size = size;
    list->count = 0;
    list->free = size - STR_LIST_HEADER_SIZE;
    list->mode = mode;
    list->top = str_list_base(list) + size;
    list->empty = str_list_base(list) + size - 1;
    *list->empty = '\0';
}
