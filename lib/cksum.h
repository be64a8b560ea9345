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

// Checks only the lines of `directory`'s list that name one of the `count`
// files in `names` (the listed name compared whole), ignoring every other
// line and the totals, which vouch for the whole list. 0 when each named
// file has a line and matches it; ERROR_NOT_FOUND when one has no line;
// otherwise the code of the list's open or read, or of the first failing
// line. For a question about some files that the rest of the list must not
// decide (a neighbour changed since the list was written).
int cksum_file_check_names(const char* directory, const char* const* names, int count);
