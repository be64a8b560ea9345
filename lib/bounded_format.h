// Bounded formatting: the destination is always terminated and never
// overrun; the result says whether the whole text fitted.
#pragma once
#include <cstdarg>
#include <cstddef>

// Formats into `dst` of `size` bytes. Returns true when the text fitted,
// false when it was cut (or `size` is 0 or the format failed).
bool bounded_vformat(char* dst, size_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
bool bounded_format_n(char* dst, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The array form: the size comes from the array type, so a pointer can
// never be passed where the buffer belongs.
template <size_t N>
__attribute__((format(printf, 2, 3))) inline bool bounded_format(char (&dst)[N], const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool fitted = bounded_vformat(dst, N, fmt, ap);
    va_end(ap);
    return fitted;
}
