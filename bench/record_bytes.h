// Little-endian fields written into the records the benchmarks make.
#pragma once

#include <cstddef>
#include <cstdint>

inline void put16(uint8_t* bytes, size_t offset, uint32_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

inline void put32(uint8_t* bytes, size_t offset, uint32_t value) {
  put16(bytes, offset, value);
  put16(bytes, offset + 2, value >> 16);
}
