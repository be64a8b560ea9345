// Reading the value of one key from a key-value file. The stream core is
// what the path function and the unit tests share.
#include "lib/error.h"
#include "lib/key_value.h"
#include "lib/raii.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// A null buffer with size 0 asks for the value's size only. A negative size
// can hold nothing and is refused like a null buffer with a size.
bool get_arguments_valid(const char* key, const char* buffer, int size, int flags)
{
    return key != nullptr && flags >= 0 && size >= 0 && (size == 0 || buffer != nullptr);
}

}  // namespace

int key_value_stream_get(FILE* in, const char* key, char* buffer, int size, int flags)
{
    if (in == nullptr || !get_arguments_valid(key, buffer, size, flags)) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }

    char* raw_line = nullptr;
    size_t capacity = 0;
    scope_guard release_line([&raw_line] { free(raw_line); });

    long long result = 0;
    bool may_copy = true;
    bool stopped_on_match = false;
    while (getline(&raw_line, &capacity, in) >= 0) {
        // A read error ends the line early, and the reader still hands out
        // what it had: that is not the file's line, and a value taken from
        // it would be cut ("25426" read as "254").
        if (ferror(in)) {
            ERROR_SET(ERROR_READ_FAILED);
            return -1;
        }
        // The match test cuts its line apart, so it gets a private copy.
        unique_malloc<char> probe(strdup(raw_line));
        if (!probe) {
            ERROR_SET(ERROR_OUT_OF_MEMORY);
            return -1;
        }
        if (!file_line_key_match(probe.get(), key)) {
            continue;
        }
        char* cursor = raw_line;
        string_sep_nonempty(&cursor, "=");
        char* value = string_sep_nonempty(&cursor, "\n");
        if (value == nullptr) {
            // A match without a value: the buffer stays as it is for the
            // rest of this call.
            may_copy = false;
        } else {
            string_trim_space(value, nullptr);
            const size_t length = strlen(value);
            if (length >= static_cast<size_t>(INT_MAX)) {
                ERROR_SET(ERROR_BUFFER_TOO_SMALL);
                return -1;
            }
            result = static_cast<long long>(length) + 1;
            if (may_copy && buffer != nullptr && result <= size) {
                memcpy(buffer, value, length + 1);
            }
        }
        if (!(flags & KEY_VALUE_LAST_MATCH)) {
            stopped_on_match = true;
            break;
        }
    }
    // A file that cannot be read to its end has not shown that the key is
    // absent.
    if (!stopped_on_match && !feof(in)) {
        ERROR_SET(ERROR_READ_FAILED);
        return -1;
    }

    if (buffer != nullptr && result > size) {
        // Nothing is cut: the caller's buffer keeps what it held.
        ERROR_SET(ERROR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) {
        ERROR_SET(ERROR_NOT_FOUND);
        return 0;
    }
    return static_cast<int>(result);
}

int file_get_key_value(const char* path, const char* key, char* buffer, int size, int flags)
{
    if (path == nullptr || !get_arguments_valid(key, buffer, size, flags)) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }
    unique_file in(fopen(path, "re"));
    if (!in) {
        ERROR_SET(ERROR_OPEN_FAILED);
        return -1;
    }
    // A directory opens for reading but holds no lines.
    struct stat st {};
    if (fstat(fileno(in.get()), &st) != 0 || S_ISDIR(st.st_mode)) {
        ERROR_SET(ERROR_OPEN_FAILED);
        return -1;
    }
    return key_value_stream_get(in.get(), key, buffer, size, flags);
}
