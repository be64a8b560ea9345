// The lookup of the key lookup command, on an open stream: first the
// key-value form, then the form of the BIOS tools' output files ("KEY : VALUE"
// or "KEY = VALUE", the key possibly holding blanks).
#pragma once
#include <cstdio>

// Prints the value of `key` in `in` as one line on `out`. Returns 1 when a
// value was printed, 0 when `in` holds no such key (nothing printed), -1 when
// `in` cannot be read or the line cannot be written. `in` must be seekable:
// it is read more than once.
int key_lookup_print(FILE* in, const char* key, FILE* out);
