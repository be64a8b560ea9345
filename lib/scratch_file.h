// The updater's scratch files in the world-writable "/tmp" ("/tmp/cksum.tmp",
// the scratch checksum lists), written by shell redirections as root. Their
// names are fixed, so another user can put something there first: a
// symbolic link to a file of root's would make the redirection overwrite that
// file, and a directory of theirs would make every command that writes there
// fail. The updater therefore makes each such file itself before the command
// runs, and the redirection ("> name" truncates, ">> name" appends) writes
// into a file of root's that, in a sticky "/tmp", nobody else can replace.
#pragma once
#include <cstdio>

// Removes whatever file or link stands at `path`, moves a directory aside
// (tmp_name_move_aside), and creates the name anew, empty, with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0644 (the mode a redirection gives it:
// a scratch list is copied with its mode onto the boot media).
// 0, or -1 with errno set (something at the name that cannot be removed,
// or a name taken again between the removal and the creation).
int scratch_file_create(const char* path);

// Opens a scratch file for reading without following a link at its name;
// nullptr with errno set (ELOOP for a link).
FILE* scratch_file_open_read(const char* path);

// Moves whatever stands at `path` to a fresh name beside it ("path.XXXXXX"),
// untouched, with its owner and all it holds: another user's object at one
// of our fixed names is neither deleted nor allowed to stand in our way.
// The fresh name is first made ours (an empty directory for a directory, an
// empty file for anything else), so the rename replaces only that. Safe in
// a sticky folder of root's, where nobody else can take the fresh name away.
// 0 (also when nothing is there), or -1 with errno set.
int tmp_name_move_aside(const char* path);
