// The trimming and field splitting that the key-value reader and writer
// share, so both sides agree on what a key and a value are.
#include "lib/error.h"
#include "lib/key_value.h"

#include <cstring>

namespace {

// Blanks of the key-value grammar; vertical tab and form feed are not blanks.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

int string_trim_space(char* source, char* destination)
{
    if (source == nullptr) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }
    const size_t length = strlen(source);
    // A destination starting inside the text (after its first byte) would
    // be overwritten before it is read.
    if (destination > source && destination <= source + length) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }
    char* out = destination != nullptr ? destination : source;

    const char* begin = source;
    while (*begin != '\0' && is_blank(*begin)) {
        ++begin;
    }
    if (*begin == '\0') {
        out[0] = '\0';
        return 0;
    }
    const char* last = source + length - 1;
    while (last > begin && is_blank(*last)) {
        --last;
    }
    // One pair of enclosing double quotes goes; a lone quote stays.
    if (last > begin && *begin == '"' && *last == '"') {
        ++begin;
        --last;
    }
    const size_t kept = static_cast<size_t>(last - begin + 1);
    memmove(out, begin, kept);
    out[kept] = '\0';
    return static_cast<int>(kept);
}

char* string_sep_nonempty(char** cursor, const char* delimiters)
{
    if (cursor == nullptr || *cursor == nullptr || delimiters == nullptr) {
        return nullptr;
    }
    char* field;
    while ((field = strsep(cursor, delimiters)) != nullptr) {
        if (*field != '\0') {
            return field;
        }
    }
    return nullptr;
}
