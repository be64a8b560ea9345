// Creating and releasing a string list: one block holds header, items and texts.
#include <cstdlib>

#include "lib/error.h"
#include "lib/str_list_block.h"

STR_LIST* list_alloc(int size)
{
    if (size < STR_LIST_MIN_SIZE) {
        size = STR_LIST_MIN_SIZE;
    }
    auto* list = static_cast<STR_LIST*>(malloc(static_cast<size_t>(size)));
    if (list == nullptr) {
        ERROR_SET(ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    str_list_init(list, size, 0);
    return list;
}

void list_free(STR_LIST* list)
{
    free(list);
}
