#include "updater/package_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/bounded_format.h"
#include "lib/log.h"
#include "updater/run_context.h"
#include "updater/run_outcome.h"

namespace {

void replace_saved_cwd(int fd)
{
    if (g_settings.saved_cwd_fd >= 0) {
        close(g_settings.saved_cwd_fd);
    }
    g_settings.saved_cwd_fd = fd;
}

// The directory part of the program's path; a bare program name means the
// default package folder on the volume. A path that does not fit the buffer
// is refused: cutting it would name some other directory.
bool derive_package_dir(char (&dir)[sizeof g_run.package_dir])
{
    const char* program = g_settings.program_path ? g_settings.program_path : "";
    if (strchr(program, '/') == nullptr) {
        bounded_format(dir, "%s/upd@te", g_run.volume_path);
        return true;
    }
    if (!bounded_format(dir, "%s", program)) {
        return false;
    }
    *strrchr(dir, '/') = '\0';
    return true;
}

// The working directory becomes the one to return to at the end: false
// (nothing saved) when it cannot be opened.
bool save_working_directory()
{
    int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cwd < 0) {
        int e = errno;
        SYSLOG_ERR("fail to open current directory. errno=%d, %s", e, strerror(e));
        replace_saved_cwd(-1);
        return false;
    }
    replace_saved_cwd(cwd);
    return true;
}

}  // namespace

int UPDTEnterPackageDir()
{
    if (!save_working_directory()) {
        return UPDT_RUN_CWD_UNOPENABLE;
    }
    char dir[sizeof g_run.package_dir];
    if (!derive_package_dir(dir)) {
        SYSLOG_ERR("fail to chdir, errno = %d, %s", ENAMETOOLONG, strerror(ENAMETOOLONG));
        return UPDT_RUN_PACKAGE_DIR;
    }
    memcpy(g_run.package_dir, dir, sizeof dir);
    if (chdir(g_run.package_dir) != 0) {
        int e = errno;
        SYSLOG_ERR("fail to chdir, errno = %d, %s", e, strerror(e));
        return UPDT_RUN_PACKAGE_DIR;
    }
    // The stages build their paths from the absolute name. One that does not
    // fit would leave a relative name behind, which no longer points at the
    // package once we are inside it, so the run stops here instead.
    if (getcwd(g_run.package_dir, sizeof g_run.package_dir) == nullptr) {
        int e = errno;
        SYSLOG_ERR("fail to chdir, errno = %d, %s", e, strerror(e));
        return UPDT_RUN_PACKAGE_DIR;
    }
    return 0;
}

// The program's path named the package directory as seen from the start
// directory; a relative one leads elsewhere once we are inside it. The
// absolute path found at the start is the one directory this run updates
// from, so a retry of the same unpacked package works whichever way it was
// started.
int UPDTReenterPackageDir()
{
    if (!save_working_directory()) {
        return UPDT_RUN_CWD_UNOPENABLE;
    }
    if (chdir(g_run.package_dir) != 0) {
        int e = errno;
        SYSLOG_ERR("fail to chdir, errno = %d, %s", e, strerror(e));
        return UPDT_RUN_PACKAGE_DIR;
    }
    return 0;
}
