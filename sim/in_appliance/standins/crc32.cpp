/*
 * Computes both CRCs from byte tables built at compile time: the reflected table drives the
 * zlib-style CRC-32, the unreflected one the POSIX cksum CRC, whose finish step also folds in the
 * length.
 */
#include "sim/in_appliance/standins/crc32.h"

#include <array>

namespace standin {
namespace {

constexpr std::array<uint32_t, 256> reflected_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> posix_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr auto kReflected = reflected_table();
constexpr auto kPosix = posix_table();

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Complementing on entry and exit lets a chained call take the previous result as is; starting
    // from 0 gives the usual all-ones start.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc = kReflected[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

uint32_t posix_cksum_update(uint32_t crc, const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        crc = (crc << 8) ^ kPosix[((crc >> 24) ^ bytes[i]) & 0xFF];
    }
    return crc;
}

uint32_t posix_cksum_finish(uint32_t crc, uint64_t length)
{
    // The length goes in least significant byte first, only as many bytes as it needs: 0 adds
    // none, 300 adds two.
    for (; length != 0; length >>= 8) {
        crc = (crc << 8) ^ kPosix[((crc >> 24) ^ length) & 0xFF];
    }
    return ~crc;
}

}  // namespace standin
