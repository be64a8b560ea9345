// The -d mode: in the installation environment, tell whether the package in
// `package_dir` may be applied to the system installed on the disk.
#pragma once

// Returns the exit status of the mode: 0 accepted (or no installed system to
// compare with), a reason code when refused, -1 outside the installation
// environment.
int UPDTDiskVersionCheck(const char* package_dir);
