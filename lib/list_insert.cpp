// Storing a text in a string list at a given index, growing the block when
// the text and its item do not fit.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/error.h"
#include "lib/raii.h"
#include "lib/str_list_block.h"

namespace {

// Bytes the insertion takes from the free space: the text with its NUL, one
// item when it goes between existing ones, or one item for every place from
// the current end up to the index (the places before it become gaps).
int64_t bytes_needed(const STR_LIST* list, int index, size_t text_bytes)
{
    const int64_t items = index < list->count ? 1 : int64_t{index} - list->count + 1;
    return static_cast<int64_t>(text_bytes) + items * STR_LIST_ITEM_SIZE;
}

}  // namespace

int list_insert(STR_LIST** list, int index, const char* text)
{
    if (list == nullptr || *list == nullptr || text == nullptr || index < 0) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }
    const size_t text_bytes = strlen(text) + 1;
    // More than any block whose size fits the header could ever hold: refuse
    // before doubling the block towards an impossible size.
    if (text_bytes > static_cast<size_t>(INT32_MAX) ||
        bytes_needed(*list, index, text_bytes) > INT32_MAX - STR_LIST_HEADER_SIZE) {
        ERROR_SET(ERROR_OUT_OF_MEMORY);
        return -1;
    }
    const int64_t needed = bytes_needed(*list, index, text_bytes);
    // A text taken from this very list would be freed with the old block
    // when it grows: keep a copy of it first.
    unique_malloc<char> copy;
    if ((*list)->free < needed) {
        copy.reset(static_cast<char*>(malloc(text_bytes)));
        if (!copy) {
            ERROR_SET(ERROR_OUT_OF_MEMORY);
            return -1;
        }
        memcpy(copy.get(), text, text_bytes);
        text = copy.get();
    }
    while ((*list)->free < needed) {
        STR_LIST* grown = list_expand(*list);
        if (grown == nullptr) {
            // The caller keeps the last good block with all its items.
            ERROR_SET(ERROR_OUT_OF_MEMORY);
            return -1;
        }
        *list = grown;
    }

    STR_LIST* l = *list;
    l->top -= text_bytes;
    memcpy(l->top, text, text_bytes);
    int32_t* items = str_list_items(l);
    if (index < l->count) {
        memmove(&items[index + 1], &items[index],
                static_cast<size_t>(l->count - index) * sizeof(int32_t));
        l->count += 1;
    } else {
        for (int32_t i = l->count; i < index; ++i) {
            items[i] = str_list_empty_offset(l);
        }
        l->count = index + 1;
    }
    items[index] = static_cast<int32_t>(l->top - str_list_base(l));
    l->free -= static_cast<int32_t>(needed);
    return index;
}

int list_append(STR_LIST** list, const char* text)
{
    if (list == nullptr || *list == nullptr || text == nullptr) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }
    return list_insert(list, (*list)->count, text);
}
