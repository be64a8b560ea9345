// Whether the backup folder already holds the boot system from before an
// update that never completed, and must be kept instead of copied over.
//
// Every run that reaches its end removes the folder, so a folder found at
// the start of a backup was left by a run that died (killed, a power cut) or
// could not open the partition for its rollback. When that run had got into
// its install, the folder is the only copy of the system that last booted:
// copying the partition over it would replace that system with the half or
// wholly rewritten partition, and a failure of this run could then restore
// only that.
//
// The folder says itself whether it is such a copy: the backup's last step
// writes a marker into it that names the installed system it copied and the
// names it backed up, after the copies are on the disk. A folder without the
// marker was left by a run that died during its backup; the partition still
// held the old images then and is copied again. A marker that names another
// system than the one installed now was written before the system staged by
// that run booted: its images belong to a system that is gone, and keeping
// them would put them back under the new system's root. Judging the folder
// by its content instead (whole against its own list, other than the
// partition) could not tell those two apart, and it read any checksum
// command that could not run (a full /tmp, another user's object at the
// scratch name) as "not whole", overwriting the only good copy.
//
// A marker vouches only together with what it lists: a removal of the
// folder that a cut stopped takes its entries in directory order, so a
// marker may outlive the copies it names. Such a folder is no copy of
// anything: a restore from it would find no kernel and delete the installed
// one.
//
// The updater ships inside each package, so the run before this one may have
// been an earlier updater's, which wrote no marker. Its folder is kept only
// where it can be told apart from a stale one or one cut during its backup:
// it holds a whole copy (each required image matching the folder's own saved
// list), and the partition beside it either does not verify, or holds
// exactly this package's images while the system that runs is still older
// than the package (killed after its install, not yet restarted). A stale
// folder and one cut during its backup sit beside a partition that verifies
// and holds other images than this package's.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "boot/boot_lock.h"
#include "lib/bounded_format.h"
#include "lib/cksum.h"
#include "lib/durable_file.h"
#include "lib/log.h"
#include "lib/raii.h"
#include "lib/read_whole_file.h"
#include "updater/boot_images.h"
#include "updater/installed_system.h"
#include "updater/version.h"

namespace {

using PathBuffer = char[4096];

constexpr const char* kSystemKey = "system=";
constexpr const char* kNamesKey = "names=";
constexpr const char* kCopiesKey = "copies=";
constexpr size_t kMarkerMax = 4096;

bool marker_path(PathBuffer& path, const char* folder)
{
    return bounded_format(path, "%s/%s", folder, BOOT_BACKUP_MARKER);
}

// The whole marker; false with errno set when it cannot be read (ENOENT:
// there is none).
bool read_marker(const char* path, std::string* text)
{
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    char buffer[kMarkerMax + 1];
    size_t used = 0;
    for (;;) {
        ssize_t n = read(fd.get(), buffer + used, sizeof buffer - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0 || (used += static_cast<size_t>(n)) == sizeof buffer) {
            break;
        }
    }
    text->assign(buffer, used);
    return true;
}

// The value of the line that begins with `key`, which must end with a
// newline (a marker cut short is no marker).
bool marker_value(const std::string& text, const char* key, std::string* value)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            return false;
        }
        if (text.compare(start, strlen(key), key) == 0) {
            *value = text.substr(start + strlen(key), end - start - strlen(key));
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The names of a blank-separated list, empty ones left out.
std::vector<std::string> listed_names(const std::string& names)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find(' ', start);
        if (end == std::string::npos) {
            end = names.size();
        }
        if (end > start) {
            out.push_back(names.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

// The required images among `names`: a backup always copies them, so a
// marker that does not list its copies vouches for these.
std::string required_names_listed(const std::string& names)
{
    std::string copies;
    for (const BootImageRecord& row : kBootImageTemplate) {
        if (row.required == 1 && UPDTBootBackupNameListed(names, row.name)) {
            copies.append(copies.empty() ? "" : " ").append(row.name);
        }
    }
    return copies;
}

// 1 when something is at `path`, 0 when nothing is, -1 when that cannot be
// told (a failing volume may hide a file that is there).
int presence(const char* path)
{
    struct stat st {};
    if (lstat(path, &st) == 0) {
        return 1;
    }
    return errno == ENOENT ? 0 : -1;
}

bool same_content(const char* a, const char* b)
{
    std::string first;
    std::string second;
    return read_whole_file(a, &first) && read_whole_file(b, &second) && first == second;
}

std::vector<const char*> required_names(const BootImageRecord* table, int count)
{
    std::vector<const char*> names;
    for (int i = 0; i < count; ++i) {
        if (table[i].required == 1) {
            names.push_back(table[i].name);
        }
    }
    return names;
}

// Each required image of the folder matches the folder's own saved list.
bool folder_holds_whole_copy(const BootImageRecord* table, int count, const char* folder)
{
    std::vector<const char*> names = required_names(table, count);
    return !names.empty() && cksum_file_check_names(folder, names.data(), static_cast<int>(names.size())) == 0;
}

// The partition holds byte for byte the package's required images: the
// install of this very package has run there.
bool partition_holds_package_images(const BootImageRecord* table, int count)
{
    for (int i = 0; i < count; ++i) {
        PathBuffer on_partition;
        if (table[i].required != 1) {
            continue;
        }
        if (!bounded_format(on_partition, "%s/%s", BOOT_MOUNT_POINT, table[i].name) ||
            !same_content(on_partition, table[i].file)) {
            return false;
        }
    }
    return true;
}

// The system that runs has not yet booted into this package: a partition
// holding the package's images was written by a run that never completed.
bool system_older_than_package()
{
    UPDT_SYSTEM_VERSION system{};
    UPDT_PATCH_VERSION package{};
    int reason = 0;
    return UPDTInstalledSystemGet(&system) && UPDTPatchVersionGet(".", &package, &reason) == 0 &&
           system.build_number < package.build_number;
}

}  // namespace

BootBackupFolder UPDTBootBackupFolderRead(const char* folder, const char* installed, BootBackupMarker* marker)
{
    PathBuffer path;
    std::string text;
    if (!marker_path(path, folder)) {
        SYSLOG_ERR("fail to read %s/%s: path too long", folder, BOOT_BACKUP_MARKER);
        return BootBackupFolder::Unreadable;
    }
    if (!read_marker(path, &text)) {
        if (errno == ENOENT) {
            return BootBackupFolder::Incomplete;
        }
        // Nothing clears this by itself: say what is in the way and what
        // to do, without deciding for the owner whether the folder is
        // worth keeping.
        SYSLOG_ERR("fail to read %s: %s; no backup is made over %s until the volume is repaired or the marker "
                   "removed (remove it only when the boot partition holds the system that runs)",
                   path, strerror(errno), folder);
        return BootBackupFolder::Unreadable;
    }
    std::string marked_system;
    // Every line ends with a newline: a marker cut short is no marker.
    if (text.empty() || text.back() != '\n') {
        return BootBackupFolder::Incomplete;
    }
    if (!marker_value(text, kSystemKey, &marked_system) || !marker_value(text, kNamesKey, &marker->names)) {
        return BootBackupFolder::Incomplete;
    }
    if (!marker_value(text, kCopiesKey, &marker->copies)) {
        marker->copies = required_names_listed(marker->names);
    }
    // A run that could not tell which system it copied vouches for no
    // system, and two runs that cannot tell are not running the same one.
    if (marked_system.empty() || installed[0] == '\0') {
        return BootBackupFolder::OtherSystem;
    }
    return marked_system == installed ? BootBackupFolder::Kept : BootBackupFolder::OtherSystem;
}

int UPDTBootBackupCopiesPresent(const char* folder, const BootBackupMarker& marker)
{
    for (const std::string& name : listed_names(marker.copies)) {
        PathBuffer path;
        int there = bounded_format(path, "%s/%s", folder, name.c_str()) ? presence(path) : -1;
        if (there == 0) {
            SYSLOG_ERR("%s/%s lists %s, which is gone from it", folder, BOOT_BACKUP_MARKER, name.c_str());
            return 0;
        }
        if (there < 0) {
            SYSLOG_ERR("fail to stat %s/%s: %s", folder, name.c_str(), strerror(errno));
            return -1;
        }
    }
    return 1;
}

bool UPDTBootBackupEarlierCopyKept(const BootImageRecord* table, int count, const char* folder)
{
    if (!folder_holds_whole_copy(table, count, folder)) {
        return false;
    }
    if (cksum_file_check(BOOT_MOUNT_POINT) != 0) {
        return true;
    }
    return partition_holds_package_images(table, count) && system_older_than_package();
}

int UPDTBootBackupMarkerRemove(const char* folder)
{
    PathBuffer path;
    if (!marker_path(path, folder)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (unlink(path) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    // Gone from the disk before the first copy overwrites the folder.
    return durable_sync_parent(path, nullptr);  // on the data volume, as the folder
}

int UPDTBootBackupMarkerWrite(const char* folder, const char* installed, const BootBackupMarker& marker)
{
    PathBuffer path;
    if (!marker_path(path, folder)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::string text = std::string(kSystemKey) + installed + "\n" + kNamesKey + marker.names + "\n" + kCopiesKey +
                       marker.copies + "\n";
    return durable_file_replace(path, text.data(), text.size(), nullptr);
}

bool UPDTBootBackupNameListed(const std::string& names, const char* name)
{
    for (const std::string& listed : listed_names(names)) {
        if (listed == name) {
            return true;
        }
    }
    return false;
}
