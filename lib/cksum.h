// The checksum file check of a boot directory against its "checksum.vexa".
#pragma once

// 0 when every file listed in `directory`/checksum.vexa matches its line,
// otherwise one of the ERROR_* codes of lib/error.h.
int cksum_file_check(const char* directory);
