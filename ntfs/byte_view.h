// A bounded little-endian view of bytes read from the disk.
//
// Every on-disk field is read through a ByteView, which knows how many bytes
// it may touch. A read outside the view yields 0 and never touches memory
// outside it; code that must tell a missing field from a zero one asks
// `has` first. Bounds are tested as subtractions, so no sum can wrap.
#pragma once

#include <cstdint>

struct ByteView {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;

  // True when the `length` bytes from `offset` on lie inside the view.
  bool has(uint64_t offset, uint64_t length) const {
    return offset <= size && length <= size - offset;
  }

  uint8_t le8(uint64_t offset) const { return has(offset, 1) ? bytes[offset] : 0; }

  uint16_t le16(uint64_t offset) const {
    return has(offset, 2) ? static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8)) : 0;
  }

  uint32_t le32(uint64_t offset) const { return static_cast<uint32_t>(leBytes(offset, 4)); }

  uint64_t le48(uint64_t offset) const { return leBytes(offset, 6); }

  uint64_t le64(uint64_t offset) const { return leBytes(offset, 8); }

  // The `count` bytes (at most 8) from `offset` on as an unsigned
  // little-endian number; 0 when they do not all lie inside the view.
  uint64_t leBytes(uint64_t offset, uint32_t count) const {
    if (count > 8 || !has(offset, count)) {
      return 0;
    }
    uint64_t value = 0;
    for (uint32_t i = count; i > 0; --i) {
      value = (value << 8) | bytes[offset + i - 1];
    }
    return value;
  }

  // The part of the view from `offset` on, at most `length` bytes long;
  // empty when `offset` lies outside.
  ByteView from(uint64_t offset, uint64_t length = UINT32_MAX) const {
    if (offset > size) {
      return ByteView{};
    }
    uint32_t rest = size - static_cast<uint32_t>(offset);
    return ByteView{bytes + offset, length < rest ? static_cast<uint32_t>(length) : rest};
  }
};

// Writes a u16 into a buffer of `size` bytes; does nothing outside it.
inline void storeLe16(uint8_t* bytes, uint32_t size, uint64_t offset, uint16_t value) {
  if (offset <= size && 2 <= size - offset) {
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
  }
}
