/*
 * Computes a CRC-32 one byte per step through a table built at compile time.
 */
#include "survey/crc32.h"

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320;

// The remainder of each byte value, one entry per byte of input.
struct Crc32Table {
  uint32_t entries[256];

  constexpr Crc32Table() : entries() {
    for (uint32_t value = 0; value < 256; ++value) {
      uint32_t remainder = value;
      for (int bit = 0; bit < 8; ++bit) {
        // Value 128 shifts down to 1 in seven steps; the eighth leaves the polynomial itself.
        remainder = (remainder & 1) != 0 ? (remainder >> 1) ^ kReflectedPolynomial : remainder >> 1;
      }
      entries[value] = remainder;
    }
  }
};

constexpr Crc32Table kTable;

}  // namespace

uint32_t crc32(uint32_t previous, const uint8_t* bytes, uint32_t length) {
  // Undoes the previous call's final inversion so its remainder carries on; 0 becomes all ones.
  uint32_t crc = ~previous;
  for (uint32_t i = 0; i < length; ++i) {
    crc = kTable.entries[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}
