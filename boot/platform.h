// The platform this build of the boot library drives.
#pragma once

// True on every x86 build: the boot media are the x86 boot partition pair.
bool VEXAPlatformIsX86();
