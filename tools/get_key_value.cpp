// get_key_value FILE KEY: prints the value of KEY in FILE as the first line
// of the output. Callers read only that first line, so nothing else is ever
// printed on standard output; failures print nothing there at all.
#include "lib/key_value.h"
#include "lib/raii.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr int kExitFound = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: get_key_value FILE KEY\n"
    "Prints the value of KEY in FILE, followed by a newline, as the first line\n"
    "of the output.\n"
    "\n"
    "Key-value files: lines of KEY=VALUE. Blanks around the key and the value\n"
    "and one pair of double quotes around the value are removed. Lines that\n"
    "start with '#' or ';' are comments. The first matching line counts.\n"
    "\n"
    "Tool output files (keys with blanks, given as one argument): when no\n"
    "KEY=VALUE line names the key (not even one without a value), the first\n"
    "line whose text, after leading blanks, begins with exactly KEY, followed\n"
    "by optional blanks and then ':' or '=', gives the value: the rest of that\n"
    "line after the separator, with blanks trimmed (lines where nothing\n"
    "follows are skipped). So both\n"
    "  System ROM ID = 1234\n"
    "  System ROM ID : 1234\n"
    "print 1234 for the key \"System ROM ID\".\n"
    "\n"
    "Exit status: 0 when the value was printed; 1 when the file cannot be read\n"
    "or holds no such key (nothing is printed); 2 on a wrong argument count.\n";

bool print_line(const char* text, size_t length)
{
    return fwrite(text, 1, length, stdout) == length && fputc('\n', stdout) != EOF && fflush(stdout) == 0;
}

// The key-value lookup: 1 printed, 0 no such key, -1 failure.
int print_key_value(FILE* in, const char* key)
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
    return print_line(value.get(), strlen(value.get())) ? 1 : -1;
}

// Whether some line is a key-value line for `key`, with or without a value.
// Such a file is read by the key-value rules alone: a key without a value
// has none, however a later line may read in the tool output form.
int has_key_value_line(FILE* in, const char* key)
{
    char* line = nullptr;
    size_t capacity = 0;
    scope_guard release_line([&line] { free(line); });
    while (getline(&line, &capacity, in) >= 0) {
        if (file_line_key_match(line, key)) {
            return 1;
        }
    }
    return feof(in) ? 0 : -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The rule for tool output files: "KEY : VALUE" or "KEY = VALUE" lines.
int print_tool_value(FILE* in, const char* key)
{
    const size_t key_length = strlen(key);
    char* line = nullptr;
    size_t capacity = 0;
    scope_guard release_line([&line] { free(line); });
    while (getline(&line, &capacity, in) >= 0) {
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
        return print_line(p, length) ? 1 : -1;
    }
    return feof(in) ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    const char* path = argv[1];
    const char* key = argv[2];
    if (key[0] == '\0') {
        return kExitNotFound;
    }
    unique_file in(fopen(path, "re"));
    struct stat st {};
    if (!in || fstat(fileno(in.get()), &st) != 0 || S_ISDIR(st.st_mode)) {
        return kExitNotFound;
    }

    int found = print_key_value(in.get(), key);
    if (found == 0) {
        rewind(in.get());
        found = has_key_value_line(in.get(), key);
        if (found == 0) {
            rewind(in.get());
            found = print_tool_value(in.get(), key);
        } else if (found == 1) {
            found = 0;  // the key is there, without a value
        }
    }
    return found == 1 ? kExitFound : kExitNotFound;
}
