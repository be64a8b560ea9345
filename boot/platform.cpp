/*
 * Answers from the compiler's architecture macros, fixed when built, whether this build targets
 * 32- or 64-bit x86.
 */
#include "boot/platform.h"

bool VEXAPlatformIsX86()
{
#if defined(__x86_64__) || defined(__i386__)
    return true;
#else
    return false;
#endif
}
