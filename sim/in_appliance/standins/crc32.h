// The two checksums of the cksum stand-in, shared with the package builder so
// that the lists it writes agree with what the appliance's cksum prints.
#pragma once
#include <cstddef>
#include <cstdint>

namespace standin {

// CRC-32 as zlib's crc32() computes it (reflected polynomial 0xEDB88320,
// initial and final complement). Chain calls by passing the previous result;
// start with 0.
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);

// The POSIX cksum CRC: feed the data with posix_cksum_update (start with 0),
// then finish with the total length.
uint32_t posix_cksum_update(uint32_t crc, const void* data, size_t size);
uint32_t posix_cksum_finish(uint32_t crc, uint64_t length);

}  // namespace standin
