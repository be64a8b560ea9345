// fopen that never follows a symbolic link at the file's own name. Several
// of the files the updater writes as root live in the world-writable "/tmp"
// ("/tmp/update.progress", "/tmp/update.message", the scratch files), where
// another user can put a link to a file of root's first; a link fails as a
// file that cannot be opened (ELOOP).
#pragma once
#include <cstdio>

// open(2) with `flags` | O_NOFOLLOW | O_CLOEXEC (mode 0666 before the umask
// for a new file), as a stream of `mode`; nullptr with errno set.
FILE* fopen_no_follow(const char* path, int flags, const char* mode);
