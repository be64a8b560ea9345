// Process-wide error record of the core library: the code, source file and
// line of the most recent library failure. Successes never touch it.
#pragma once
#include <cstdint>

enum : uint32_t {
    ERROR_BUFFER_TOO_SMALL = 0x0100,
    ERROR_OUT_OF_MEMORY = 0x0200,
    ERROR_OPEN_FAILED = 0x0900,
    ERROR_READ_FAILED = 0x0A00,
    ERROR_WRITE_FAILED = 0x0B00,
    ERROR_BAD_PARAMETER = 0x0D00,
    ERROR_NOT_FOUND = 0x2000,
    ERROR_SEEK_FAILED = 0x2600,
    ERROR_STAT_FAILED = 0x2700,
    ERROR_RENAME_FAILED = 0x2800,
    ERROR_EXEC_FAILED = 0x2A00,
    ERROR_CKSUM_BAD_PARAMETER = 0x3100,
    ERROR_CKSUM_OUT_OF_RANGE = 0x3200,
    ERROR_CKSUM_MISMATCH = 0x3800,
    ERROR_SYSTEM_FAILED = 0x8100,
    ERROR_FORK_FAILED = 0x9700,
    ERROR_CHILD_FAILED = 0xE300,
};

void error_set(uint32_t code, const char* file, int line);
uint32_t error_code_get();
const char* error_file_get();  // null before the first failure
int error_line_get();

// Records a failure at the call site: the source file's base name and line.
#define ERROR_SET(code) error_set((code), __FILE_NAME__, __LINE__)

// The record as it goes into log lines: "[0x%04X %s:%d]". The file name is
// never null here, so a record read before any failure still formats.
#define ERROR_RECORD_FMT "[0x%04X %s:%d]"
#define ERROR_RECORD_ARGS \
    error_code_get(), (error_file_get() ? error_file_get() : "(null)"), error_line_get()

// Appends `text` and one newline to the file at `path` and forces it to disk.
int error_log_set(const char* path, const char* text);
// Empties the file at `path` (creating it) and forces that to disk.
int file_truncate(const char* path);
