// Checking a directory of boot files against its checksum list
// "checksum.vexa": every listed file's checksum and size as the platform's
// cksum tool reports them, its size on disk, and a four-byte sample of it.
#pragma once
#include <cstdio>

#define CKSUM_LIST_NAME "checksum.vexa"
#define CKSUM_TOOL_PATH "/usr/bin/cksum"
#define CKSUM_ECHO_PATH "/bin/echo"
// Holds the output of one checksum command at a time; left behind.
#define CKSUM_TMP_PATH "/tmp/cksum.tmp"

enum : int {
    CKSUM_LINE_MAX = 511,        // characters of a list line, without its newline
    CKSUM_NUMBER_WORD_MAX = 15,  // characters of a checksum, size or sample word
    CKSUM_PATH_WORD_MAX = 255,   // characters of a listed name
};

// The five words of a checksum line, each cut at its limit.
struct CKSUM_LINE {
    char checksum[CKSUM_NUMBER_WORD_MAX + 1];
    char size[CKSUM_NUMBER_WORD_MAX + 1];
    char path[CKSUM_PATH_WORD_MAX + 1];
    char sample_position[CKSUM_NUMBER_WORD_MAX + 1];
    char sample_value[CKSUM_NUMBER_WORD_MAX + 1];
};

// Splits one list line (without its newline) into its words, separated by
// blanks or tabs. A word longer than its field's limit is cut there and the
// rest of it is read as the next field; words after the fifth are ignored.
// Returns 0, or ERROR_CKSUM_MISMATCH when the line has fewer than five
// words (or a null argument).
int cksum_line_split(const char* line, CKSUM_LINE* fields);

// Checks the list read from `list` against the files of `directory`: 0 when
// every checksum line matched and there was at least one, otherwise the
// first failing line's code (ERROR_* of lib/error.h). The stream is read, not
// closed. The error record is left alone: the code is the result.
int cksum_list_check(const char* directory, FILE* list);

// The same for the list "checksum.vexa" in `directory`.
int cksum_file_check(const char* directory);
