// Moves the fuzz target into a private mount namespace with a fresh tmpfs on
// /tmp, for targets that must write files or query file systems: nothing of
// this machine's own /tmp is seen or touched, and everything vanishes with
// the process. Needs root, as the test suite has.
#pragma once

void fuzz_enter_private_tmp();
