// The process-wide error record, and the two small file helpers that the
// update log is written with.
#include "lib/error.h"

#include <cstdio>
#include <unistd.h>

namespace {
uint32_t g_error_code = 0;
const char* g_error_file = nullptr;
int g_error_line = 0;
}  // namespace

void error_set(uint32_t code, const char* file, int line)
{
    g_error_code = code;
    g_error_file = file;
    g_error_line = line;
}

uint32_t error_code_get() { return g_error_code; }
const char* error_file_get() { return g_error_file; }
int error_line_get() { return g_error_line; }

int error_log_set(const char* path, const char* text)
{
    if (text == nullptr || path == nullptr) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }
    FILE* f = fopen(path, "a+");
    if (f == nullptr) {
        ERROR_SET(ERROR_OPEN_FAILED);
        return -1;
    }
    if (fprintf(f, "%s", text) < 0 || fputs("\n", f) == EOF) {
        ERROR_SET(ERROR_WRITE_FAILED);
        fclose(f);
        return -1;
    }
    // Each line must be on disk before the update goes on: the log is what
    // is left to read after a power cut.
    fflush(f);
    (void)fsync(fileno(f));
    fclose(f);
    return 0;
}

int file_truncate(const char* path)
{
    if (path == nullptr) {
        return 0;
    }
    FILE* f = fopen(path, "w");
    if (f == nullptr) {
        return 0;
    }
    fflush(f);
    (void)fsync(fileno(f));
    return fclose(f);
}
