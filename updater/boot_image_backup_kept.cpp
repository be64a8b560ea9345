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
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "lib/bounded_format.h"
#include "lib/durable_file.h"
#include "lib/log.h"
#include "lib/raii.h"
#include "updater/boot_images.h"

namespace {

using PathBuffer = char[4096];

constexpr const char* kSystemKey = "system=";
constexpr const char* kNamesKey = "names=";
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

}  // namespace

BootBackupFolder UPDTBootBackupFolderRead(const char* folder, const char* installed, std::string* names)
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
        SYSLOG_ERR("fail to read %s: %s", path, strerror(errno));
        return BootBackupFolder::Unreadable;
    }
    std::string marked_system;
    if (!marker_value(text, kSystemKey, &marked_system) || !marker_value(text, kNamesKey, names)) {
        return BootBackupFolder::Incomplete;
    }
    return marked_system == installed ? BootBackupFolder::Kept : BootBackupFolder::OtherSystem;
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

int UPDTBootBackupMarkerWrite(const char* folder, const char* installed, const std::string& names)
{
    PathBuffer path;
    if (!marker_path(path, folder)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::string text = std::string(kSystemKey) + installed + "\n" + kNamesKey + names + "\n";
    return durable_file_replace(path, text.data(), text.size(), nullptr);
}

bool UPDTBootBackupNameListed(const std::string& names, const char* name)
{
    size_t start = 0;
    while (start <= names.size()) {
        size_t end = names.find(' ', start);
        if (end == std::string::npos) {
            end = names.size();
        }
        if (names.compare(start, end - start, name) == 0 && strlen(name) == end - start) {
            return true;
        }
        start = end + 1;
    }
    return false;
}
