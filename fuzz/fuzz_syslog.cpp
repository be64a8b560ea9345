// The product logs through syslog. Under fuzzing that would send millions of
// lines to this machine's log, so every fuzz target carries its own syslog:
// each line is still formatted (the sanitizers see every argument read, as
// the real one would read it) and then dropped.
#include <cstdarg>
#include <cstdio>
#include <syslog.h>

extern "C" void vsyslog(int priority, const char* format, va_list arguments)
{
    (void)priority;
    char line[2048];
    vsnprintf(line, sizeof line, format, arguments);
}

extern "C" void syslog(int priority, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vsyslog(priority, format, arguments);
    va_end(arguments);
}

extern "C" void openlog(const char*, int, int) {}
extern "C" void closelog() {}
