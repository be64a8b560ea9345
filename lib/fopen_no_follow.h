// fopen that never follows a symbolic link at the file's own name. Several
// of the files the updater writes as root live in the world-writable "/tmp"
// ("/tmp/update.progress", "/tmp/update.message", the scratch files), where
// another user can put a link to a file of root's first; a link fails as a
// file that cannot be opened (ELOOP).
#pragma once
#include <cstdio>
#include <sys/stat.h>

// open(2) with `flags` | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC (mode 0666
// before the umask for a new file), as a stream of `mode`; nullptr with
// errno set. O_NONBLOCK: a FIFO at the name never holds the open up (it
// changes nothing for a regular file).
FILE* fopen_no_follow(const char* path, int flags, const char* mode);

// True for a regular file with a single link. O_NOFOLLOW stops symbolic
// links only: another user can make a hard link to a file of root's at a
// name in "/tmp" (the appliances' kernels do not forbid it), and writing
// through that name writes root's file. A file of ours that nobody linked
// has exactly one name; anything else at the name is not written.
bool is_lone_regular_file(const struct stat& st);
