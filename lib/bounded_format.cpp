/*
 * bounded_format_n collects its arguments for bounded_vformat, which does the formatting with
 * vsnprintf.
 */
#include "lib/bounded_format.h"

#include <cstdio>

bool bounded_vformat(char* dst, size_t size, const char* fmt, va_list ap)
{
    if (dst == nullptr || size == 0) {
        return false;
    }
    int n = vsnprintf(dst, size, fmt, ap);
    if (n < 0) {
        dst[0] = '\0';
        return false;
    }
    // n is the full length without the NUL, so n == size means the last character was cut.
    return static_cast<size_t>(n) < size;
}

bool bounded_format_n(char* dst, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool fitted = bounded_vformat(dst, size, fmt, ap);
    va_end(ap);
    return fitted;
}
