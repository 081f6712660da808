#include "ntfs/lznt1.h"

#include <cstring>

namespace {

// The offset bits of a back reference: 4 while at most 16 bytes of the
// chunk are out, one more each time that count passes the next power of
// two, up to 12 beyond 2048. The length takes the other bits.
uint32_t offsetBits(uint32_t position) {
  uint32_t bits = 4;
  while ((uint32_t{1} << bits) < position) {
    ++bits;
  }
  return bits;
}

// Decodes the tokens of one compressed chunk into `out`, `room` bytes at
// most; `length` gets the bytes written. False when the chunk is damaged.
bool decodeChunk(ByteView tokens, uint8_t* out, uint32_t room, uint32_t& length) {
  uint32_t in = 0;
  uint32_t position = 0;
  while (in < tokens.size) {
    uint8_t flags = tokens.le8(in++);
    for (uint32_t item = 0; item < 8 && in < tokens.size; ++item, flags >>= 1) {
      if ((flags & 1) == 0) {
        if (position == room) {
          return false;
        }
        out[position++] = tokens.le8(in++);
        continue;
      }
      if (!tokens.has(in, 2) || position == 0) {
        return false;
      }
      uint16_t reference = tokens.le16(in);
      in += 2;
      uint32_t lengthBits = 16 - offsetBits(position);
      uint32_t count = (reference & ((1u << lengthBits) - 1)) + 3;
      uint32_t back = (static_cast<uint32_t>(reference) >> lengthBits) + 1;
      if (back > position || count > room - position) {
        return false;
      }
      // Byte by byte: a copy may overlap the bytes it produces.
      for (uint32_t i = 0; i < count; ++i, ++position) {
        out[position] = out[position - back];
      }
    }
  }
  length = position;
  return true;
}

}  // namespace

bool decompressLznt1(ByteView compressed, uint8_t* output, uint32_t outputSize,
                     uint32_t& produced) {
  produced = 0;
  uint32_t in = 0;
  uint32_t slot = 0;  // where the current chunk's output begins
  while (compressed.has(in, 2)) {
    uint16_t header = compressed.le16(in);
    if (header == 0) {
      break;
    }
    if ((header & kLznt1SignatureMask) != kLznt1Signature || slot >= outputSize) {
      return false;
    }
    uint32_t dataBytes = (header & kLznt1LengthMask) + 1u;
    if (!compressed.has(in + 2, dataBytes)) {
      return false;
    }
    ByteView data = compressed.from(in + 2, dataBytes);
    uint32_t room = outputSize - slot < kLznt1ChunkBytes ? outputSize - slot : kLznt1ChunkBytes;
    uint32_t length = 0;
    if ((header & kLznt1Compressed) != 0) {
      if (!decodeChunk(data, output + slot, room, length)) {
        return false;
      }
    } else {
      if (dataBytes > room) {
        return false;
      }
      memcpy(output + slot, data.bytes, dataBytes);
      length = dataBytes;
    }
    memset(output + slot + length, 0, room - length);
    produced = slot + length;
    slot += room;
    in += 2 + dataBytes;
  }
  memset(output + slot, 0, outputSize - slot);
  return true;
}
