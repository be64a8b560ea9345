// Whether one line of a key-value file carries a given key.
#include "lib/error.h"
#include "lib/key_value.h"
#include "lib/raii.h"

#include <cstdlib>
#include <cstring>

int file_line_key_match(char* line, const char* key)
{
    if (line == nullptr || key == nullptr) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return 0;
    }
    unique_malloc<char> scratch(static_cast<char*>(malloc(strlen(line) + 1)));
    if (!scratch) {
        return 0;
    }
    // Only the very first character makes a comment.
    if (line[0] == ';' || line[0] == '#') {
        return 0;
    }
    // Splitting in place leaves the line reading as its text before its
    // first "=": the rewriter takes the key text from there.
    char* cursor = line;
    char* key_field = string_sep_nonempty(&cursor, "=");
    if (key_field == nullptr) {
        return 0;
    }
    string_trim_space(key_field, scratch.get());
    return strcmp(scratch.get(), key) == 0 ? 1 : 0;
}
