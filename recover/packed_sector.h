// A sector number below 2^40 kept in 5 bytes, little-endian: the compact
// tables of the stored ranges (recover/partition.cpp, recover/skip_index.cpp)
// hold their sectors so.
#pragma once

#include <cstdint>

inline uint64_t load40(const uint8_t* bytes) {
  return uint64_t{bytes[0]} | uint64_t{bytes[1]} << 8 | uint64_t{bytes[2]} << 16 |
         uint64_t{bytes[3]} << 24 | uint64_t{bytes[4]} << 32;
}

inline void store40(uint8_t* bytes, uint64_t value) {
  for (int i = 0; i < 5; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}
