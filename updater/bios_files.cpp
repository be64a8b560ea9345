#include "updater/bios_files.h"

#include <cerrno>
#include <cstdarg>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "lib/bounded_format.h"

bool bios_file_exists(const char* path)
{
    return access(path, F_OK) == 0;
}

bool bios_char_node_create(const char* path, unsigned major, unsigned minor)
{
    // An existing node is the one an earlier update (or the system) made.
    return mknod(path, S_IFCHR | 0640, makedev(major, minor)) == 0 || errno == EEXIST;
}

bool bios_command_format(BiosCommandLine& line, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool fitted = bounded_vformat(line, sizeof line, fmt, ap);
    va_end(ap);
    return fitted;
}
