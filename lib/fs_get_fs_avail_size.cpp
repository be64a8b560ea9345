// Free space, in bytes, of the filesystem that holds a path.
#include <sys/statfs.h>
#include <syslog.h>

#include "lib/fs_info.h"

uint64_t fs_get_fs_avail_size(const char* path)
{
    if (path == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", __FILE_NAME__, __LINE__);
        return 0;
    }
    struct statfs st {};
    if (statfs(path, &st) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
}
