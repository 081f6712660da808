// The CRC-32 of the GUID partition table: the IEEE 802.3 polynomial in its
// reflected form (0xEDB88320), started from all ones and inverted at the end,
// the same checksum zlib and Ethernet compute.
#pragma once

#include <cstdint>

// The CRC-32 of `length` bytes at `bytes`, continuing from `previous`, the
// CRC-32 of the bytes before them (0 for none): crc32(crc32(0, a), b) is the
// CRC-32 of a followed by b.
uint32_t crc32(uint32_t previous, const uint8_t* bytes, uint32_t length);
