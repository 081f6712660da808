#include "ntfs/lzxpress_huffman.h"

#include <memory>
#include <new>

#include "ntfs/huffman_code.h"

namespace {

constexpr uint32_t kSymbols = 512;
constexpr uint32_t kTableBytes = kSymbols / 2;
constexpr uint32_t kMaxCodeLength = 15;
constexpr uint32_t kMinMatch = 3;

// The input as the decoder reads it: 16-bit words into a 32-bit window of
// bits, and single bytes, u16s and u32s from the same position on. Past the
// end of the input the words read as zeros (the encoder leaves the last
// codes short of a whole window), counted so that a stream that is cut
// short can't decode on for ever.
struct XpressInput {
  ByteView bytes;
  uint64_t position = 0;  // the next byte not yet taken into `bits`
  uint32_t bits = 0;      // the next bits, the first in the most significant bit
  int32_t extra = 0;      // bits beyond the top 16 held in `bits`
  uint32_t overrun = 0;   // words read past the end

  uint32_t word() {
    if (bytes.has(position, 2)) {
      uint32_t value = bytes.le16(position);
      position += 2;
      return value;
    }
    ++overrun;
    position += 2;
    return 0;
  }

  void start() {
    bits = word() << 16;
    bits |= word();
    extra = 16;
  }

  // Takes `count` (at most 16) bits off the window and refills it.
  void consume(uint32_t count) {
    bits = count < 32 ? bits << count : 0;
    extra -= static_cast<int32_t>(count);
    if (extra < 0) {
      bits |= word() << static_cast<uint32_t>(-extra);
      extra += 16;
    }
  }

  // Bytes taken whole from the current position; false past the end.
  bool take(uint32_t count, uint32_t& value) {
    if (!bytes.has(position, count)) {
      return false;
    }
    value = static_cast<uint32_t>(bytes.leBytes(position, count));
    position += count;
    return true;
  }
};

// The match length after its four bits in the symbol, from the bytes that
// extend it.
bool matchLength(XpressInput& input, uint32_t low, uint32_t& length) {
  length = low;
  if (low == 15) {
    uint32_t more = 0;
    if (!input.take(1, more)) {
      return false;
    }
    length = more + 15;
    if (more == 255) {
      if (!input.take(2, more)) {
        return false;
      }
      if (more == 0 && !input.take(4, more)) {
        return false;
      }
      if (more < 15) {
        return false;
      }
      length = more;
    }
  }
  // At most 2^32 - 1 + 3: the sum is made in 64 bits by the caller.
  return true;
}

}  // namespace

bool decompressXpressHuffman(ByteView compressed, uint8_t* output, uint32_t outputSize) {
  std::unique_ptr<HuffmanCode> code(new (std::nothrow) HuffmanCode);
  if (code == nullptr) {
    return false;
  }
  XpressInput input;
  input.bytes = compressed;
  uint32_t position = 0;
  while (position < outputSize) {
    if (!compressed.has(input.position, kTableBytes)) {
      return false;
    }
    uint8_t lengths[kSymbols];
    for (uint32_t i = 0; i < kTableBytes; ++i) {
      uint8_t pair = compressed.le8(input.position + i);
      lengths[2 * i] = pair & 15;
      lengths[2 * i + 1] = pair >> 4;
    }
    input.position += kTableBytes;
    if (!buildHuffmanCode(*code, lengths, kSymbols, kMaxCodeLength) || huffmanCodeIsEmpty(*code)) {
      return false;
    }
    input.start();
    uint64_t blockEnd = static_cast<uint64_t>(position) + kXpressBlockBytes;
    while (position < outputSize && position < blockEnd) {
      // Two words past the end is as far as any valid stream reads.
      if (input.overrun > 2) {
        return false;
      }
      uint32_t symbol = 0;
      uint32_t length = 0;
      if (!decodeHuffmanSymbol(*code, input.bits, symbol, length)) {
        return false;
      }
      input.consume(length);
      if (symbol < 256) {
        output[position++] = static_cast<uint8_t>(symbol);
        continue;
      }
      symbol -= 256;
      uint32_t offsetBits = symbol >> 4;
      uint32_t low = 0;
      if (!matchLength(input, symbol & 15, low)) {
        return false;
      }
      uint32_t offset =
          (offsetBits == 0 ? 0 : input.bits >> (32 - offsetBits)) | (uint32_t{1} << offsetBits);
      input.consume(offsetBits);
      uint64_t total = static_cast<uint64_t>(low) + kMinMatch;
      if (offset > position || total > outputSize - position) {
        return false;
      }
      // Byte by byte: a match may overlap the bytes it makes.
      const uint8_t* from = output + position - offset;
      uint8_t* to = output + position;
      for (uint32_t i = 0; i < total; ++i) {
        to[i] = from[i];
      }
      position += static_cast<uint32_t>(total);
    }
  }
  return true;
}
