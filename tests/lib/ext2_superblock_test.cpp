// What a superblock says of how its ext2 file system was left.
#include "lib/ext2_superblock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds a 1024-byte zeroed superblock with the magic at bytes 56-57 and the state at bytes 58-59,
// each stored low byte first.
std::vector<unsigned char> superblock(unsigned magic, unsigned state)
{
    std::vector<unsigned char> sb(1024, 0);
    // For 0xEF53 this stores 0x53 at 56 and 0xEF at 57. Passing 0x53EF reverses the pair, which
    // the reader does not accept as ext2.
    sb[56] = static_cast<unsigned char>(magic & 0xff);
    sb[57] = static_cast<unsigned char>(magic >> 8);
    sb[58] = static_cast<unsigned char>(state & 0xff);
    sb[59] = static_cast<unsigned char>(state >> 8);
    return sb;
}

// Truncates a built superblock to imitate a short read. At 59 bytes the state's high byte is gone;
// at 60 the whole state word is present.
std::vector<unsigned char> cut(std::vector<unsigned char> sb, size_t size)
{
    sb.resize(size);
    return sb;
}

}  // namespace

TEST(Ext2Superblock, State)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> sb;
        Ext2State state;
    } cases[] = {
        {"cleanly unmounted", superblock(0xEF53, 1), Ext2State::Clean},
        {"mounted, or cut while mounted", superblock(0xEF53, 0), Ext2State::NotClean},
        {"errors recorded", superblock(0xEF53, 3), Ext2State::Errors},
        {"errors while mounted", superblock(0xEF53, 2), Ext2State::Errors},
        {"other bits of the state", superblock(0xEF53, 0xfff1), Ext2State::Clean},
        {"magic byte-swapped", superblock(0x53EF, 1), Ext2State::NotExt2},
        {"no file system", std::vector<unsigned char>(1024, 0), Ext2State::NotExt2},
        {"short read", cut(superblock(0xEF53, 0), 59), Ext2State::NotExt2},
        {"read up to the state", cut(superblock(0xEF53, 0), 60), Ext2State::NotClean},
        {"empty", {}, Ext2State::NotExt2},
    };
    for (const Case& c : cases) {
        // The state word decides the outcome. Value 2 (errors) wins over value 1 (clean), so 3 is
        // Errors. Other bits are ignored, so 0xfff1 counts as Clean.
        EXPECT_EQ(ext2_superblock_state(c.sb.data(), c.sb.size()), c.state) << c.name;
    }
}
