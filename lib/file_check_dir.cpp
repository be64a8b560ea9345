// Whether an absolute path names an existing directory.
#include "lib/error.h"
#include "lib/key_value.h"
#include "lib/log.h"

#include <cstring>
#include <sys/stat.h>

int file_check_dir(const char* path)
{
    // "/" itself is refused along with relative paths: callers always ask
    // about a directory below the root.
    if (path == nullptr || strlen(path) <= 1 || path[0] != '/') {
        ERROR_SET(ERROR_BAD_PARAMETER);
        SYSLOG_ERR("Parameters error. " ERROR_RECORD_FMT, ERROR_RECORD_ARGS);
        return 0;
    }
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}
