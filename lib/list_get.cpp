// Reading a string list by index.
#include "lib/error.h"
#include "lib/str_list_block.h"

const char* list_get(const STR_LIST* list, int index)
{
    if (list == nullptr || index < 0 || index >= list->count) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return nullptr;
    }
    // The pointer leads into the list's block, so a later list_expand, which frees that block,
    // leaves it dangling.
    return str_list_base(list) + str_list_items(list)[index];
}
