// The key lookup on an open stream, shared by the command and its tests.
#include "tools/key_lookup.h"

#include "lib/key_value.h"
#include "lib/raii.h"

#include <cstdlib>
#include <cstring>

namespace {

bool print_line(FILE* out, const char* text, size_t length)
{
    return fwrite(text, 1, length, out) == length && fputc('\n', out) != EOF && fflush(out) == 0;
}

// The key-value lookup: 1 printed, 0 no such key, -1 failure.
int print_key_value(FILE* in, const char* key, FILE* out)
{
    const int size = key_value_stream_get(in, key, nullptr, 0, 0);
    if (size <= 0) {
        return size;
    }
    unique_malloc<char> value(static_cast<char*>(malloc(static_cast<size_t>(size))));
    if (!value) {
        return -1;
    }
    rewind(in);
    // The file may have changed since its size was asked for; then the
    // second read fails rather than printing something else.
    if (key_value_stream_get(in, key, value.get(), size, 0) != size) {
        return -1;
    }
    return print_line(out, value.get(), strlen(value.get())) ? 1 : -1;
}

// Whether some line is a key-value line for `key`, with or without a value:
// 1 yes, 0 no, -1 read failure. Such a file is read by the key-value rules
// alone: a key without a value has none, however a later line may read in
// the tool output form.
int has_key_value_line(FILE* in, const char* key)
{
    char* line = nullptr;
    size_t capacity = 0;
    scope_guard release_line([&line] { free(line); });
    while (getline(&line, &capacity, in) >= 0) {
        if (ferror(in)) {
            return -1;
        }
        if (file_line_key_match(line, key)) {
            return 1;
        }
    }
    return feof(in) ? 0 : -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The rule for tool output files: "KEY : VALUE" or "KEY = VALUE" lines.
int print_tool_value(FILE* in, const char* key, FILE* out)
{
    const size_t key_length = strlen(key);
    char* line = nullptr;
    size_t capacity = 0;
    scope_guard release_line([&line] { free(line); });
    while (getline(&line, &capacity, in) >= 0) {
        // A line cut short by a read error is not the tool's line.
        if (ferror(in)) {
            return -1;
        }
        const char* p = line + strspn(line, " \t");
        if (strncmp(p, key, key_length) != 0) {
            continue;
        }
        p += key_length;
        p += strspn(p, " \t");
        if (*p != ':' && *p != '=') {
            continue;
        }
        ++p;
        while (is_blank(*p)) {
            ++p;
        }
        size_t length = strlen(p);
        while (length > 0 && is_blank(p[length - 1])) {
            --length;
        }
        if (length == 0) {
            continue;
        }
        return print_line(out, p, length) ? 1 : -1;
    }
    return feof(in) ? 0 : -1;
}

}  // namespace

int key_lookup_print(FILE* in, const char* key, FILE* out)
{
    int found = print_key_value(in, key, out);
    if (found != 0) {
        return found;
    }
    rewind(in);
    found = has_key_value_line(in, key);
    if (found != 0) {
        return found == 1 ? 0 : -1;  // a key without a value has none
    }
    rewind(in);
    return print_tool_value(in, key, out);
}
