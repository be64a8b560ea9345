#include "updater/staging.h"

#include <cerrno>
#include <cinttypes>
#include <initializer_list>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "lib/bounded_format.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/shell_quote.h"
#include "updater/extraction.h"
#include "updater/mount_helpers.h"
#include "updater/post_action.h"
#include "updater/progress.h"
#include "updater/run_context.h"
#include "updater/run_outcome.h"

namespace {

// A package directory of 255 characters that are all single quotes still
// fits once quoted (4 characters each, plus the two outer quotes).
using QuotedWord = char[1024];
using PathBuffer = char[4096];

bool path_exists(const char* path)
{
    struct stat st {};
    return lstat(path, &st) == 0;
}

// Both directories of the run as single shell words, for the command lines.
struct QuotedRunDirs {
    QuotedWord package_dir;
    QuotedWord volume;
    bool ok;
};

QuotedRunDirs quote_run_dirs()
{
    QuotedRunDirs dirs {};
    dirs.ok = shell_quote(dirs.package_dir, g_run.package_dir) && shell_quote(dirs.volume, g_run.volume_path);
    return dirs;
}

// Formats and runs "/bin/mv -f <package dir>/<name> <volume>/<staged>".
// A command line that does not fit is not run: a cut line names other paths.
bool move_to_volume(const QuotedRunDirs& dirs, const char* name, const char* staged, PathBuffer& command)
{
    if (!dirs.ok || !bounded_format(command, "/bin/mv -f %s/%s %s/%s", dirs.package_dir, name, dirs.volume, staged)) {
        return false;
    }
    return UPDTExecute(command) == 0;
}

// Free space of the volume in KiB, or false when it cannot be read.
bool volume_free_kib(uint64_t& free_kib)
{
    struct statfs fs {};
    if (statfs(g_run.volume_path, &fs) != 0) {
        SYSLOG_ERR("Failed to statfs %s [%m]", g_run.volume_path);
        return false;
    }
    free_kib = static_cast<uint64_t>(fs.f_bsize) * static_cast<uint64_t>(fs.f_bavail) / 1024;
    return true;
}

// Extraction needs room for everything the package unpacks to; without it
// the compressed archive is only moved and the first boot unpacks it.
bool should_extract(const UPDT_PATCH_VERSION* patch)
{
    if (g_settings.decompress) {
        return true;
    }
    int64_t total = UPDTExtractTotalKib(patch);
    if (total <= 0) {
        SYSLOG_ERR("Bad parameters %lld", static_cast<long long>(total));
        return false;
    }
    uint64_t free_kib = 0;
    if (!volume_free_kib(free_kib)) {
        return false;
    }
    if (UPDTVolumeHasRoomToExtract(total, free_kib)) {
        return true;
    }
    SYSLOG_ERR("Require %llu KB > free space %llu KB",
               static_cast<unsigned long long>(static_cast<uint64_t>(total) + STAGING_FREE_MARGIN_KIB),
               static_cast<unsigned long long>(free_kib));
    return false;
}

int extract_root_archive(const char* source, const UPDT_PATCH_VERSION* patch)
{
    SYSLOG_ERR("Decompress " PATCH_ROOTFS_ARCHIVE " to " STAGED_ROOTFS_TAR);
    PathBuffer target;
    if (!bounded_format(target, "%s/%s", g_run.volume_path, STAGED_ROOTFS_TAR)) {
        return -1;
    }
    return UPDTExtractArchive(source, target, patch ? patch->extract_size : 0);
}

int move_root_archive()
{
    SYSLOG_ERR("Move " PATCH_ROOTFS_ARCHIVE " to %s", STAGED_ROOTFS_TGZ);
    PathBuffer command = "";
    if (!move_to_volume(quote_run_dirs(), PATCH_ROOTFS_ARCHIVE, STAGED_ROOTFS_TGZ, command)) {
        SYSLOG_ERR("UPDTExecute(%s) fail.", command);
        return -1;
    }
    return 0;
}

// The root-filesystem archive is the one part the new system cannot boot
// without; a package without it stages nothing here.
int stage_root_archive(const UPDT_PATCH_VERSION* patch)
{
    PathBuffer source;
    if (!bounded_format(source, "%s/%s", g_run.package_dir, PATCH_ROOTFS_ARCHIVE) || !path_exists(source)) {
        return 0;
    }
    return should_extract(patch) ? extract_root_archive(source, patch) : move_root_archive();
}

struct PackageArchive {
    const char* name;    // in the package directory
    const char* staged;  // on the volume
};

constexpr PackageArchive kPackageArchives[] = {
    {PATCH_PACKAGES, STAGED_PACKAGES},
    {PATCH_INDEXDB, STAGED_INDEXDB},
    {PATCH_VEXAHDPACK_IMG, STAGED_VEXAHDPACK_IMG},
};

// The package archives are optional for the first boot: a failed move is
// logged and the staging goes on.
void move_package_archives()
{
    const QuotedRunDirs dirs = quote_run_dirs();
    for (const PackageArchive& archive : kPackageArchives) {
        PathBuffer source;
        if (!bounded_format(source, "%s/%s", g_run.package_dir, archive.name) || !path_exists(source)) {
            continue;
        }
        PathBuffer command = "";
        if (!move_to_volume(dirs, archive.name, archive.staged, command)) {
            SYSLOG_ERR("mv %s to %s/%s fail.", archive.name, g_run.volume_path, archive.staged);
        }
    }
}

void remove_staged_file(const char* path)
{
    if (unlink(path) != 0) {
        SYSLOG_ERR("unlink %s fail [%m]", path);
    }
}

void remove_staged_tree(const char* path)
{
    if (proc_exec("/bin/rm", "-rf", path, nullptr, nullptr) != 0) {
        SYSLOG_ERR("remove %s fail [%m]", path);
    }
}

struct StagedName {
    const char* name;
    void (*remove)(const char* path);
};

constexpr StagedName kStagedNames[] = {
    {STAGED_ROOTFS_TAR, remove_staged_file},
    {STAGED_ROOTFS_TGZ, remove_staged_file},
    {STAGED_PACKAGES, remove_staged_tree},
    {STAGED_INDEXDB, remove_staged_file},
    {STAGED_VEXAHDPACK_IMG, remove_staged_file},
};

}  // namespace

int64_t UPDTExtractTotalKib(const UPDT_PATCH_VERSION* patch)
{
    if (patch == nullptr) {
        return 0;
    }
    int64_t total = 0;
    for (int64_t size : {patch->extract_size, patch->package_extract_size, patch->indexdb_extract_size,
                         patch->vexahdpack_img_extract_size}) {
        if (__builtin_add_overflow(total, size, &total)) {
            return size > 0 ? INT64_MAX : INT64_MIN;
        }
    }
    return total;
}

bool UPDTVolumeHasRoomToExtract(int64_t total_kib, uint64_t free_kib)
{
    if (total_kib <= 0) {
        return false;
    }
    // In unsigned arithmetic the margin cannot overflow: total_kib is at most
    // INT64_MAX.
    return free_kib > static_cast<uint64_t>(total_kib) + (STAGING_FREE_MARGIN_KIB - 1);
}

int UPDTStaging(const UPDT_PATCH_VERSION* patch)
{
    if (stage_root_archive(patch) != 0) {
        UPDTRemoveStagedFiles();
        SYSLOG_ERR("Fail to move/extract hda1 and packages!!");
        return -1;
    }
    UPDTProgressSet(UPDT_STAGE_STAGING, EXTRACTION_PROGRESS_SPAN);
    move_package_archives();
    if (!g_run.support_ubifs_volume) {
        UPDTMigrationImageBackup();
    }
    return 0;
}

void UPDTRemoveStagedFiles()
{
    for (const StagedName& staged : kStagedNames) {
        PathBuffer path;
        if (bounded_format(path, "%s/%s", g_run.volume_path, staged.name) && path_exists(path)) {
            staged.remove(path);
        }
    }
}
