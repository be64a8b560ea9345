// Bringing the factory partition's boot loader up to date: the loader file,
// its directory's checksum list and "GRUB_VER" are replaced when the
// installed system is older than the board's threshold build, when the
// package carries a newer GRUB version than the partition; the loader and
// its list alone when the partition's loader is broken.
//
// "GRUB_VER" decides whether any later run touches the loader again, so it
// must never claim a loader the partition does not hold whole: it is
// written last, after the loader and its list are on the disk, and replaced
// whole (another name, fsync, rename), so that neither a cut nor a failed
// write leaves it new over an old loader, or torn and unreadable. A loader
// that is broken (shown not to match its own line, missing, unreadable) is
// rewritten whatever the version file says: a factory partition with a
// broken loader starts nothing, so nothing could run the package again.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "boot/boot_lock.h"
#include "lib/bounded_format.h"
#include "lib/cksum.h"
#include "lib/durable_file.h"
#include "lib/error.h"
#include "lib/key_value.h"
#include "lib/log.h"
#include "lib/raii.h"
#include "lib/read_whole_file.h"
#include "lib/scratch_file.h"
#include "updater/boot_images.h"
#include "updater/factory_update.h"
#include "updater/mount_helpers.h"
#include "updater/version.h"

namespace {

#define HW_VERSION_PATH "/proc/sys/kernel/vexa_hw_version"

using ValueBuffer = char[1024];
using CommandBuffer = char[1024];
// The first line of the hardware version file, at most 31 characters.
using HwVersionText = char[32];

// The partition's version before it is read; a value no GRUB version takes.
constexpr int kOldVersionUnknown = 0;

// Models whose factory partition must never be rewritten.
constexpr const char* kExemptModels[] = {"QA200+", "QB9000pe+"};

bool path_exists(const char* path)
{
    struct stat st {};
    return lstat(path, &st) == 0;
}

// Decimal as the version files have always been read: leading blanks and a
// sign allowed, conversion stops at the first non-digit, 0 without a number.
// A number beyond the type's range is held at its limit instead of wrapping
// (and so reads as out of range wherever a range is checked).
int32_t decimal_value(const char* text)
{
    long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

bool grub_version_valid(int32_t version)
{
    return version >= 1 && version <= 99;
}

// A key that is missing or has no value gives nothing to convert; it is
// treated like a file that cannot be read.
bool read_value(const char* path, const char* key, ValueBuffer& value)
{
    value[0] = '\0';
    return file_get_key_value(path, key, value, sizeof value, 0) >= 1;
}

// Formats a command line and runs it through the shell: its exit code. A
// line that does not fit is never run cut short (it would name other
// paths); it reads as a command that could not be started.
__attribute__((format(printf, 1, 2))) int shell_command(const char* fmt, ...)
{
    CommandBuffer line;
    va_list ap;
    va_start(ap, fmt);
    bool fitted = bounded_vformat(line, sizeof line, fmt, ap);
    va_end(ap);
    return fitted ? UPDTShellExitCode(line) : UPDT_SHELL_NOT_RUN;
}

// The model name in the first line of the hardware version file. Board
// revisions are appended as "-j<n>" and do not make another model. The
// kernel ends the line with a newline, which is no part of the name either:
// kept, it would keep every exempt model from ever matching.
void cut_to_model_name(HwVersionText& text)
{
    if (char* revision = strstr(text, "-j")) {
        *revision = '\0';
    }
    text[strcspn(text, "\n")] = '\0';
}

bool read_hw_version(HwVersionText& text)
{
    memset(text, 0, sizeof text);
    unique_file in(fopen(HW_VERSION_PATH, "re"));
    if (!in || fgets(text, sizeof text, in.get()) == nullptr) {
        return false;
    }
    cut_to_model_name(text);
    return true;
}

bool hw_version_exempt(const char* text)
{
    for (const char* model : kExemptModels) {
        if (strcmp(text, model) == 0) {
            return true;
        }
    }
    return false;
}

// The package's "GRUB_VER" in place of `target`, whole or not at all.
bool copy_version_file(const char* target)
{
    if (durable_file_copy(FACTORY_GRUB_VERSION_FILE, target, VEXABootMountedDevice()) != 0) {
        SYSLOG_UPDATER("Failed to update %s", target);
        return false;
    }
    return true;
}

// A factory partition that never had a "GRUB_VER" gets the package's, so
// that the version read next equals the new one and only the build rule
// decides. False when the package has none either.
bool seed_factory_grub_version(const char* factory_file)
{
    SYSLOG_UPDATER("GRUB version file %s does not exist", factory_file);
    if (!path_exists(FACTORY_GRUB_VERSION_FILE)) {
        SYSLOG_UPDATER("new GRUB version file does not exist");
        return false;
    }
    copy_version_file(factory_file);
    return true;
}

// A power cut while the version file was replaced can leave its temporary
// or the replaced file's second name beside it; they are taken away whether
// or not this run replaces it again.
void tidy_version_file()
{
    char version_file[128];
    if (bounded_format(version_file, "%s/%s", BOOT_MOUNT_POINT, FACTORY_GRUB_VERSION_FILE) &&
        durable_file_tidy(version_file, VEXABootMountedDevice()) != 0) {
        SYSLOG_UPDATER("Failed to remove what an interrupted update left beside %s", version_file);
    }
}

// The GRUB version on the factory partition, or kOldVersionNever when it
// cannot be known.
int32_t read_old_grub_version()
{
    FactoryPartitionMount factory;
    if (!factory.mounted()) {
        SYSLOG_UPDATER("Failed to mount factory partition");
        return FACTORY_GRUB_VERSION_NEVER;
    }
    char factory_file[128];
    bounded_format(factory_file, "%s/%s", BOOT_MOUNT_POINT, FACTORY_GRUB_VERSION_FILE);
    if (!path_exists(factory_file) && !seed_factory_grub_version(factory_file)) {
        return FACTORY_GRUB_VERSION_NEVER;
    }
    ValueBuffer value;
    if (!read_value(factory_file, FACTORY_GRUB_VERSION_KEY, value)) {
        SYSLOG_UPDATER("Failed to get old GRUB version");
        return FACTORY_GRUB_VERSION_NEVER;
    }
    return UPDTFactoryGrubVersion(value, FACTORY_GRUB_VERSION_NEVER);
}

// The package's GRUB version, or FACTORY_GRUB_VERSION_NONE.
int32_t read_new_grub_version()
{
    if (!path_exists(FACTORY_GRUB_VERSION_FILE)) {
        SYSLOG_UPDATER("GRUB version file does not exist");
        return FACTORY_GRUB_VERSION_NONE;
    }
    ValueBuffer value;
    if (!read_value(FACTORY_GRUB_VERSION_FILE, FACTORY_GRUB_VERSION_KEY, value)) {
        SYSLOG_UPDATER("Failed to get build number");
        return FACTORY_GRUB_VERSION_NONE;
    }
    return UPDTFactoryGrubVersion(value, FACTORY_GRUB_VERSION_NONE);
}

// The loader, its list and their directory on the disk, before the version
// file may say they are there: each written out, then the partition's
// device cache flushed once, after the last.
bool loader_durable(const FactoryLayout& layout)
{
    char dir[256];
    const char* names[] = {layout.loader_file, BOOT_CHECKSUM_LIST};
    std::string failed;
    if (!bounded_format(dir, "%s/%s", BOOT_MOUNT_POINT, layout.loader_dir) ||
        durable_sync_entries(dir, names, 2, VEXABootMountedDevice(), &failed) != 0) {
        SYSLOG_UPDATER("Failed to sync %s", failed.empty() ? layout.loader_dir : failed.c_str());
        return false;
    }
    return true;
}

// With the factory partition mounted: the package's loader, a checksum list
// holding only the package's lines for it, and, with `with_version`, the
// package's "GRUB_VER". 1 when loader and list are in place, -1 at the
// first step that fails.
int replace_loader(const FactoryLayout& layout, bool with_version)
{
    // A package list without a line for the loader gives a list that could
    // never verify; grep fails then, and nothing is written.
    // The redirection writes into a file of root's made here, never through
    // whatever another user left at the fixed name.
    char scratch[64];
    int code = bounded_format(scratch, "/tmp/%s.boot1", BOOT_CHECKSUM_LIST) && scratch_file_create(scratch) == 0
                   ? shell_command("/bin/grep -i %s %s > /tmp/%s.boot1", layout.loader_file, BOOT_CHECKSUM_LIST,
                                   BOOT_CHECKSUM_LIST)
                   : UPDT_SHELL_NOT_RUN;
    if (code != 0) {
        SYSLOG_UPDATER("Failed to get checksum, Error[%d]", code);
        return -1;
    }
    // The directory is missing on a partition that never had this loader;
    // if it cannot be made, the copy below fails and says so.
    shell_command("/bin/mkdir -p %s/%s", BOOT_MOUNT_POINT, layout.loader_dir);
    code = shell_command("/bin/cp -af %s %s/%s", layout.loader_file, BOOT_MOUNT_POINT, layout.loader_dir);
    if (code != 0) {
        SYSLOG_UPDATER("Failed to update GRUB, Error[%d]", code);
        return -1;
    }
    code = shell_command("/bin/cp -af /tmp/%s.boot1 %s/%s%s", BOOT_CHECKSUM_LIST, BOOT_MOUNT_POINT,
                         layout.loader_dir, BOOT_CHECKSUM_LIST);
    if (code != 0) {
        SYSLOG_UPDATER("Failed to update checksum, Error[%d]", code);
        return -1;
    }
    if (!loader_durable(layout)) {
        return -1;
    }
    // The version file only steers the next update; the loader is what the
    // caller verifies. A package without one leaves the partition's.
    char version_file[128];
    if (with_version && path_exists(FACTORY_GRUB_VERSION_FILE) &&
        bounded_format(version_file, "%s/%s", BOOT_MOUNT_POINT, FACTORY_GRUB_VERSION_FILE)) {
        copy_version_file(version_file);
    }
    return 1;
}

// What the partition's loader is, judged by its own line of its
// directory's list alone: the other lines (a neighbour such as the
// configuration changed since) say nothing about the loader. Only a loader
// that is shown not to match, or is missing or cannot be read, is broken;
// a check that could not run (no list, no line for the loader, a checksum
// command that cannot run) shows nothing, and a needless rewrite is an
// in-place copy of the boot loader that a cut can tear.
enum class LoaderState { Verifies, Mismatch, Missing, Unreadable, Unchecked };

LoaderState loader_state(const FactoryLayout& layout, int* check_result)
{
    char dir[256];
    char loader[256];
    if (!bounded_format(dir, "%s/%s", BOOT_MOUNT_POINT, layout.loader_dir) ||
        !bounded_format(loader, "%s/%s%s", BOOT_MOUNT_POINT, layout.loader_dir, layout.loader_file)) {
        return LoaderState::Unchecked;
    }
    struct stat st {};
    if (lstat(loader, &st) != 0) {
        return errno == ENOENT ? LoaderState::Missing : LoaderState::Unreadable;
    }
    std::string content;
    if (!read_whole_file(loader, &content)) {
        return LoaderState::Unreadable;
    }
    const char* names[] = {layout.loader_file};
    *check_result = cksum_file_check_names(dir, names, 1);
    switch (*check_result) {
    case 0: return LoaderState::Verifies;
    case ERROR_CKSUM_MISMATCH:
    case ERROR_CKSUM_OUT_OF_RANGE: return LoaderState::Mismatch;
    default: return LoaderState::Unchecked;
    }
}

// Whether the loader must be rewritten although no rule asks for a newer
// one; logs which case it is.
bool loader_broken(const FactoryLayout& layout)
{
    int check_result = 0;
    switch (loader_state(layout, &check_result)) {
    case LoaderState::Verifies:
        return false;
    case LoaderState::Mismatch:
        SYSLOG_UPDATER("GRUB on factory partition does not verify, replacing it");
        return true;
    case LoaderState::Missing:
        SYSLOG_UPDATER("GRUB on factory partition is missing, replacing it");
        return true;
    case LoaderState::Unreadable:
        SYSLOG_UPDATER("GRUB on factory partition cannot be read, replacing it");
        return true;
    case LoaderState::Unchecked:
        break;
    }
    SYSLOG_UPDATER("GRUB on factory partition cannot be checked [0x%04X], leaving it", check_result);
    return false;
}

}  // namespace

int UPDTFactoryGrubVersion(const char* value, int when_invalid)
{
    int32_t version = decimal_value(value);
    return grub_version_valid(version) ? version : when_invalid;
}

bool UPDTFactoryModelExempt(const char* hw_version_line)
{
    // Read as the file is read: at most the first 31 characters.
    HwVersionText text = {};
    strncpy(text, hw_version_line, sizeof text - 1);
    cut_to_model_name(text);
    return hw_version_exempt(text);
}

bool UPDTFactoryLoaderWanted(const FactoryLayout& layout, int build_number, int old_version, int new_version)
{
    return build_number < layout.build_threshold || old_version < new_version;
}

int UPDTFactoryGrubUpdate()
{
    const FactoryLayout& layout = UPDTFactoryLayoutGet();
    int32_t old_version = kOldVersionUnknown;
    if (!path_exists(layout.loader_file)) {
        SYSLOG_UPDATER("GRUB upgrade needed file %s does not exist", layout.loader_file);
        // No valid GRUB version exceeds a build threshold: without a loader
        // to offer, only an installed system too old to boot otherwise may
        // ask for one (and then fails for want of it).
        old_version = layout.build_threshold;
    }
    HwVersionText hw_version;
    if (!read_hw_version(hw_version)) {
        SYSLOG_UPDATER("Failed to get HW version");
        return 0;
    }
    if (hw_version_exempt(hw_version)) {
        SYSLOG_UPDATER("This model %s needs no factory upgrade", hw_version);
        return 0;
    }
    ValueBuffer build_text;
    if (!read_value(SYSTEM_VERSION_FILE, "buildnumber", build_text)) {
        SYSLOG_UPDATER("Failed to get build number");
        return 0;
    }
    if (old_version == kOldVersionUnknown) {
        old_version = read_old_grub_version();
    }
    const int32_t new_version = read_new_grub_version();
    const int32_t build = decimal_value(build_text);

    FactoryPartitionMount factory;
    if (!factory.mounted()) {
        SYSLOG_UPDATER("Failed to mount factory partition");
        return -1;
    }
    tidy_version_file();
    if (UPDTFactoryLoaderWanted(layout, build, old_version, new_version)) {
        return replace_loader(layout, true);
    }
    // A broken loader is replaced by the package's whatever its version;
    // "GRUB_VER" keeps the partition's, which no rule asked to change: it
    // never goes down this way.
    if (!path_exists(layout.loader_file) || !loader_broken(layout)) {
        return 0;
    }
    return replace_loader(layout, false);
}
