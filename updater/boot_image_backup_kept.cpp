// Whether the backup folder already holds the boot system from before an
// update that never completed, and must be kept instead of copied over.
//
// Every run that reaches its end removes the folder, so a folder found at
// the start of a backup was left by a run that died (killed, a power cut) or
// could not open the partition for its rollback. When that run had got into
// its install, the folder is the only copy of the system that last booted:
// copying the partition over it would replace that system with the half or
// wholly rewritten partition, and a failure of this run could then restore
// only that. A folder that is no complete copy (the run died during its
// backup), or that holds just what the partition holds now, is copied over
// as usual.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "lib/bounded_format.h"
#include "lib/cksum.h"
#include "lib/raii.h"
#include "updater/boot_images.h"

namespace {

using PathBuffer = char[4096];

bool regular_file(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Byte for byte the same content; false when either cannot be read.
bool same_content(const char* a, const char* b)
{
    unique_fd fa(open(a, O_RDONLY | O_CLOEXEC));
    unique_fd fb(open(b, O_RDONLY | O_CLOEXEC));
    if (!fa || !fb) {
        return false;
    }
    char ba[8192];
    char bb[8192];
    for (;;) {
        ssize_t na = read(fa.get(), ba, sizeof ba);
        if (na < 0) {
            return false;
        }
        // Fill the same amount from the other file, so short reads line up.
        ssize_t nb = 0;
        while (nb < na) {
            ssize_t n = read(fb.get(), bb + nb, static_cast<size_t>(na - nb));
            if (n <= 0) {
                break;
            }
            nb += n;
        }
        if (nb != na || memcmp(ba, bb, static_cast<size_t>(na)) != 0) {
            return false;
        }
        if (na == 0) {
            char extra;
            return read(fb.get(), &extra, 1) == 0;
        }
    }
}

bool row_paths(const BootImageRecord& row, const char* folder, PathBuffer& copy, PathBuffer& current)
{
    return bounded_format(copy, "%s/%s", folder, row.name) &&
           bounded_format(current, "%s/%s", BOOT_MOUNT_POINT, row.name);
}

// A copy of each image the system cannot boot without.
bool holds_required_images(const BootImageRecord* table, int count, const char* folder)
{
    for (int i = 0; i < count; ++i) {
        PathBuffer copy;
        PathBuffer current;
        if (table[i].required && (!row_paths(table[i], folder, copy, current) || !regular_file(copy))) {
            return false;
        }
    }
    return true;
}

bool required_images_differ(const BootImageRecord* table, int count, const char* folder)
{
    for (int i = 0; i < count; ++i) {
        PathBuffer copy;
        PathBuffer current;
        if (table[i].required && row_paths(table[i], folder, copy, current) && !same_content(copy, current)) {
            return true;
        }
    }
    return false;
}

// The folder's list checked against the copies it holds: the backup copies
// only what the package brings, so a listed image the package does not
// carry (the vendor data of a package without it) was never copied and is
// no sign of a broken copy. The totals line covers every listed file and is
// left out with them. A list cut short, or an image copied in part, fails.
bool copies_match_their_list(const char* folder)
{
    PathBuffer list_path;
    if (!bounded_format(list_path, "%s/%s", folder, CKSUM_LIST_NAME)) {
        return false;
    }
    unique_file list(fopen(list_path, "re"));
    if (!list) {
        return false;
    }
    std::string held;
    char line[CKSUM_LINE_MAX + 2];
    while (fgets(line, sizeof line, list.get()) != nullptr) {
        CKSUM_LINE fields {};
        PathBuffer copy;
        if (line[0] == '#') {
            continue;
        }
        line[strcspn(line, "\n")] = '\0';
        if (cksum_line_split(line, &fields) != 0) {
            return false;
        }
        if (bounded_format(copy, "%s/%s", folder, fields.path) && regular_file(copy)) {
            held.append(line).push_back('\n');
        }
    }
    if (ferror(list.get()) || held.empty()) {
        return false;
    }
    unique_file held_list(fmemopen(held.data(), held.size(), "r"));
    return held_list && cksum_list_check(folder, held_list.get()) == 0;
}

}  // namespace

bool UPDTBootBackupHoldsEarlierSystem(const BootImageRecord* table, int count, const char* folder)
{
    // A run that died during its backup left a copy without its list, or
    // with one image copied in part.
    if (!holds_required_images(table, count, folder) || !copies_match_their_list(folder)) {
        return false;
    }
    // A complete copy of another system than the partition's: the partition
    // was written after it. One of the same images is kept only when the
    // partition does not verify (its other files were rewritten).
    return required_images_differ(table, count, folder) || cksum_file_check(BOOT_MOUNT_POINT) != 0;
}
