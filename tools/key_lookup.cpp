// The key lookup on an open stream, shared by the command and its tests.
#include "tools/key_lookup.h"

#include "lib/key_value.h"
#include "lib/raii.h"

#include <cstdlib>
#include <cstring>
#include <string>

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

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value a tool output line gives for `key` ("KEY : VALUE" or
// "KEY = VALUE"), trimmed; false when the line gives none.
bool tool_line_value(const char* line, const char* key, const char** value, size_t* length)
{
    const size_t key_length = strlen(key);
    const char* p = line + strspn(line, " \t");
    if (strncmp(p, key, key_length) != 0) {
        return false;
    }
    p += key_length;
    p += strspn(p, " \t");
    if (*p != ':' && *p != '=') {
        return false;
    }
    ++p;
    while (is_blank(*p)) {
        ++p;
    }
    size_t n = strlen(p);
    while (n > 0 && is_blank(p[n - 1])) {
        --n;
    }
    *value = p;
    *length = n;
    return n > 0;
}

// The rule for tool output files: the first line that gives a value for the
// key, printed only when no line of the file is a key-value line for it
// (with or without a value): a key without a value has none, however a line
// reads in the tool form. The whole file is read, so a read error anywhere
// leaves that unknown and prints nothing.
int print_tool_value(FILE* in, const char* key, FILE* out)
{
    char* line = nullptr;
    size_t capacity = 0;
    scope_guard release_line([&line] { free(line); });
    std::string found;
    bool have_value = false;
    while (getline(&line, &capacity, in) >= 0) {
        if (ferror(in)) {
            return -1;
        }
        char* probe = strdup(line);
        if (probe == nullptr) {
            return -1;
        }
        const bool key_value_line = file_line_key_match(probe, key) != 0;
        free(probe);
        if (key_value_line) {
            return 0;
        }
        const char* value = nullptr;
        size_t length = 0;
        if (!have_value && tool_line_value(line, key, &value, &length)) {
            found.assign(value, length);
            have_value = true;
        }
    }
    if (!feof(in)) {
        return -1;
    }
    if (!have_value) {
        return 0;
    }
    return print_line(out, found.data(), found.size()) ? 1 : -1;
}

}  // namespace

int key_lookup_print(FILE* in, const char* key, FILE* out)
{
    int found = print_key_value(in, key, out);
    if (found != 0) {
        return found;
    }
    rewind(in);
    return print_tool_value(in, key, out);
}
