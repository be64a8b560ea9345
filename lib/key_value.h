// Key-value text files ("key=value" lines, value optionally in double
// quotes) and the configuration flags of /etc.defaults/vexainfo.conf.
#pragma once
#include <cstdio>

#define VEXAINFO_CONF_PATH "/etc.defaults/vexainfo.conf"
#define GET_KEY_VALUE_PATH "/bin/get_key_value"

enum : int { KEY_VALUE_LAST_MATCH = 0x1 };

int string_trim_space(char* source, char* destination);
char* string_sep_nonempty(char** cursor, const char* delimiters);
int file_line_key_match(char* line, const char* key);

// Stream cores, fed directly by unit tests; the path functions wrap them.
int key_value_stream_get(FILE* in, const char* key, char* buffer, int size, int flags);
// Copies `in` to `out` with `key` set to `value`: the first matching line is
// rewritten with `format` (null: "%s=%s\n"), later matching lines are
// dropped, every other line is copied byte for byte; without a match the
// entry is appended. Returns 0, or -1 with the error record set.
int key_value_stream_rewrite(FILE* in, FILE* out, const char* key, const char* value, const char* format);

int file_get_key_value(const char* path, const char* key, char* buffer, int size, int flags);
int file_set_key_value(const char* path, const char* key, const char* value, const char* format);
int file_check_dir(const char* path);

int conf_key_is_yes(const char* key);
int conf_usbstation();
int conf_support_ubifs_volume();
