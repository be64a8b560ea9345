// Entering the package directory: the directory of the program file itself.
#pragma once

// Saves the current directory (to return to at the end of the run), changes
// into the package directory and records its absolute path in the run
// context. Returns 0, or the run's failure code: 1 when the current
// directory cannot be opened (nothing saved), 3 when the package directory
// cannot be entered.
int UPDTEnterPackageDir();

// Enters the package directory found by UPDTEnterPackageDir again, by its
// absolute path: saves the current directory (the one to return to from
// then on) and changes into it. 0, 1 or 3 as above.
int UPDTReenterPackageDir();
