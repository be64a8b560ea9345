/*
 * Reads the 1024-byte superblock at byte 1024 of a block device and classifies how the ext2 file
 * system was left. ext2_device_state does the read and hands whatever bytes arrived to
 * ext2_superblock_state, which checks the magic, then the errors bit, then the valid bit.
 */
#include "lib/ext2_superblock.h"

#include "lib/raii.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr off_t kSuperblockOffset = 1024;
constexpr size_t kSuperblockSize = 1024;
constexpr size_t kMagicAt = 56;
constexpr size_t kStateAt = 58;
constexpr unsigned kExt2Magic = 0xEF53;
constexpr unsigned kStateValid = 0x0001;
constexpr unsigned kStateErrors = 0x0002;

// Little-endian, as ext2 keeps every number on the disk.
unsigned read_le16(const unsigned char* at)
{
    // Bytes 0x53, 0xEF give 0xEF53.
    return static_cast<unsigned>(at[0]) | static_cast<unsigned>(at[1]) << 8;
}

}  // namespace

Ext2State ext2_superblock_state(const unsigned char* superblock, size_t size)
{
    // Both fields need the first 60 bytes, so any shorter read counts as not ext2.
    if (superblock == nullptr || size < kStateAt + 2 || read_le16(superblock + kMagicAt) != kExt2Magic) {
        return Ext2State::NotExt2;
    }
    unsigned state = read_le16(superblock + kStateAt);
    if ((state & kStateErrors) != 0) {
        return Ext2State::Errors;
    }
    return (state & kStateValid) != 0 ? Ext2State::Clean : Ext2State::NotClean;
}

Ext2State ext2_device_state(const char* device)
{
    unique_fd fd(open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return Ext2State::Unreadable;
    }
    unsigned char superblock[kSuperblockSize];
    ssize_t n;
    do {
        n = pread(fd.get(), superblock, sizeof superblock, kSuperblockOffset);
    } while (n < 0 && errno == EINTR);
    // A read of 0 bytes (a device shorter than 1025 bytes) is not Unreadable: a size of 0 gives
    // NotExt2.
    if (n < 0) {
        return Ext2State::Unreadable;
    }
    return ext2_superblock_state(superblock, static_cast<size_t>(n));
}
