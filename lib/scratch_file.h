// The updater's scratch files in the world-writable "/tmp" ("/tmp/cksum.tmp",
// the scratch checksum lists), written by shell redirections as root. Their
// names are fixed, so another user can put something there first: a
// symbolic link to a file of root's would make the redirection overwrite that
// file. The updater therefore makes each such file itself before the command
// runs, and the redirection ("> name" truncates, ">> name" appends) writes
// into a file of root's that, in a sticky "/tmp", nobody else can replace.
#pragma once
#include <cstdio>

// Removes whatever stands at `path` (a file, a link, an empty directory) and
// creates it anew, empty, with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600.
// 0, or -1 with errno set (something at the name that cannot be removed,
// or a name taken again between the removal and the creation).
int scratch_file_create(const char* path);

// Opens a scratch file for reading without following a link at its name;
// nullptr with errno set (ELOOP for a link).
FILE* scratch_file_open_read(const char* path);
