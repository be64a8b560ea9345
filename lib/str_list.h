// An indexed list of texts packed into one memory block that grows by
// doubling. Items are stored as 32-bit offsets into the block, so every
// item costs 4 bytes of the block whatever the pointer size.
#pragma once
#include <cstdint>

struct STR_LIST {
    int32_t size;   // block size in bytes, header included
    int32_t count;  // number of items
    int32_t free;   // bytes left between the item array and the texts
    int32_t mode;   // always 0 here; copied when the block grows
    char* top;      // lowest stored text; texts grow downward from the end
    char* empty;    // the block's last byte, always 0; gap items point here
    // followed by `count` int32_t item offsets, then free space, then texts
};

STR_LIST* list_alloc(int size);
void list_free(STR_LIST* list);
const char* list_get(const STR_LIST* list, int index);
int list_insert(STR_LIST** list, int index, const char* text);
int list_append(STR_LIST** list, const char* text);
STR_LIST* list_expand(STR_LIST* list);
