// Growing a string list: a block of twice the size receives the items in
// index order, which also packs the texts together again.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/error.h"
#include "lib/str_list_block.h"

STR_LIST* list_expand(STR_LIST* list)
{
    if (list == nullptr) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return nullptr;
    }
    // The header keeps sizes in 32 bits; a block that cannot double within
    // them cannot grow at all.
    if (list->size > INT32_MAX / 2) {
        ERROR_SET(ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    const int32_t new_size = list->size * 2;
    auto* grown = static_cast<STR_LIST*>(malloc(static_cast<size_t>(new_size)));
    if (grown == nullptr) {
        ERROR_SET(ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    str_list_init(grown, new_size, list->mode);
    grown->count = list->count;

    const int32_t old_empty = str_list_empty_offset(list);
    const int32_t new_empty = str_list_empty_offset(grown);
    const int32_t* old_items = str_list_items(list);
    int32_t* new_items = str_list_items(grown);
    for (int32_t i = 0; i < list->count; ++i) {
        grown->free -= STR_LIST_ITEM_SIZE;
        if (old_items[i] == old_empty) {
            new_items[i] = new_empty;
            continue;
        }
        const char* text = str_list_base(list) + old_items[i];
        const int32_t bytes = static_cast<int32_t>(strlen(text)) + 1;
        grown->top -= bytes;
        memcpy(grown->top, text, static_cast<size_t>(bytes));
        new_items[i] = static_cast<int32_t>(grown->top - str_list_base(grown));
        grown->free -= bytes;
    }
    free(list);
    return grown;
}
