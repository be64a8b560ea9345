#include "lib/shell_quote.h"

#include <cstring>

namespace {

// The bytes the quoted form of `word` takes, without the terminating NUL.
size_t quoted_length(const char* word)
{
    size_t length = 2;  // the opening and the closing quote
    for (const char* p = word; *p != '\0'; ++p) {
        length += (*p == '\'') ? 4 : 1;  // ' becomes '\''
    }
    return length;
}

}  // namespace

bool shell_quote_append(char* dst, size_t size, const char* word)
{
    if (dst == nullptr || size == 0 || word == nullptr) {
        return false;
    }
    size_t used = strnlen(dst, size);
    if (used == size) {
        return false;  // no terminated text to append to
    }
    if (quoted_length(word) > size - used - 1) {
        return false;
    }
    char* out = dst + used;
    *out++ = '\'';
    for (const char* p = word; *p != '\0'; ++p) {
        if (*p == '\'') {
            memcpy(out, "'\\''", 4);
            out += 4;
        } else {
            *out++ = *p;
        }
    }
    *out++ = '\'';
    *out = '\0';
    return true;
}
