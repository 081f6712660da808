#include "ntfs/lzx.h"

#include <cstring>
#include <memory>
#include <new>

#include "ntfs/huffman_code.h"

namespace {

constexpr uint32_t kBlockVerbatim = 1;
constexpr uint32_t kBlockAligned = 2;
constexpr uint32_t kBlockUncompressed = 3;
constexpr uint32_t kDefaultBlockBytes = 32768;

constexpr uint32_t kLiterals = 256;
constexpr uint32_t kPositionSlots = 30;  // for a 32 KiB window
constexpr uint32_t kMainSymbols = kLiterals + 8 * kPositionSlots;
constexpr uint32_t kLengthSymbols = 249;
constexpr uint32_t kPretreeSymbols = 20;
constexpr uint32_t kAlignedSymbols = 8;
constexpr uint32_t kMainMaxLength = 16;
constexpr uint32_t kPretreeMaxLength = 15;
constexpr uint32_t kAlignedMaxLength = 7;
constexpr uint32_t kMinMatch = 2;
constexpr uint32_t kLengthHeaderLong = 7;  // the length goes on in the length code

constexpr int32_t kE8FileSize = 12000000;
constexpr uint32_t kE8Tail = 10;  // bytes at the end of a chunk never translated

// The offset of each position slot before its extra bits, and how many
// extra bits it has: 0 for slots 0 to 3, then one more every two slots.
struct SlotTable {
  uint32_t base[kPositionSlots];
  uint8_t extraBits[kPositionSlots];
  constexpr SlotTable() : base(), extraBits() {
    uint32_t next = 0;
    for (uint32_t slot = 0; slot < kPositionSlots; ++slot) {
      extraBits[slot] = static_cast<uint8_t>(slot < 4 ? 0 : (slot - 2) / 2);
      base[slot] = next;
      next += uint32_t{1} << extraBits[slot];
    }
  }
};
constexpr SlotTable kSlots;

// The bits of the input, 16-bit words read most significant bit first.
// Words past the end read as zeros, counted, so that damaged input ends.
struct LzxInput {
  ByteView bytes;
  uint64_t position = 0;  // the next word's first byte
  uint64_t window = 0;    // bits not yet taken, at the low end
  uint32_t held = 0;      // how many
  uint32_t overrun = 0;   // words read past the end

  void fill(uint32_t count) {
    while (held < count) {
      uint32_t word = 0;
      if (bytes.has(position, 2)) {
        word = bytes.le16(position);
      } else {
        ++overrun;
      }
      position += 2;
      window = (window << 16) | word;
      held += 16;
    }
  }

  // The next `count` (at most 32) bits, without taking them.
  uint32_t peek(uint32_t count) {
    fill(count);
    return count == 0
               ? 0
               : static_cast<uint32_t>((window >> (held - count)) & ((uint64_t{1} << count) - 1));
  }

  void skip(uint32_t count) {
    fill(count);
    held -= count;
  }

  uint32_t read(uint32_t count) {
    uint32_t value = peek(count);
    held -= count;
    return value;
  }

  // Moves to the next 16-bit boundary for the bytes of an uncompressed
  // block: whole words read ahead go back to the input, the rest of a word
  // begun is dropped, and at a boundary already the whole next word is.
  void align() {
    while (held >= 16) {
      held -= 16;
      position -= 2;
      if (!bytes.has(position, 2)) {
        --overrun;
      }
    }
    if (held == 0) {
      position += 2;
    }
    held = 0;
    window = 0;
  }

  bool exhausted() const { return overrun > 2; }
};

struct LzxState {
  HuffmanCode main;
  HuffmanCode length;
  HuffmanCode aligned;
  HuffmanCode pretree;
  uint8_t mainLengths[kMainSymbols];
  uint8_t lengthLengths[kLengthSymbols];
  uint32_t repeated[3];
};

bool decodeSymbol(LzxInput& input, const HuffmanCode& code, uint32_t& symbol) {
  uint32_t length = 0;
  if (!decodeHuffmanSymbol(code, input.peek(32), symbol, length)) {
    return false;
  }
  input.skip(length);
  return true;
}

// Reads the lengths [first, end) of `lengths`, coded against their values
// from the block before through a pretree read first.
bool readLengths(LzxInput& input, LzxState& state, uint8_t* lengths, uint32_t first, uint32_t end) {
  uint8_t pretreeLengths[kPretreeSymbols];
  for (uint32_t i = 0; i < kPretreeSymbols; ++i) {
    pretreeLengths[i] = static_cast<uint8_t>(input.read(4));
  }
  if (!buildHuffmanCode(state.pretree, pretreeLengths, kPretreeSymbols, kPretreeMaxLength)) {
    return false;
  }
  uint32_t i = first;
  while (i < end) {
    if (input.exhausted()) {
      return false;
    }
    uint32_t symbol = 0;
    if (!decodeSymbol(input, state.pretree, symbol)) {
      return false;
    }
    if (symbol <= 16) {
      lengths[i] = static_cast<uint8_t>((lengths[i] + 17 - symbol) % 17);
      ++i;
      continue;
    }
    uint32_t run = 0;
    uint8_t value = 0;
    if (symbol == 17) {
      run = 4 + input.read(4);
    } else if (symbol == 18) {
      run = 20 + input.read(5);
    } else {
      run = 4 + input.read(1);
      uint32_t change = 0;
      if (!decodeSymbol(input, state.pretree, change) || change > 16) {
        return false;
      }
      value = static_cast<uint8_t>((lengths[i] + 17 - change) % 17);
    }
    if (run > end - i) {
      return false;
    }
    memset(lengths + i, value, run);
    i += run;
  }
  return true;
}

bool readCodes(LzxInput& input, LzxState& state, uint32_t type) {
  if (type == kBlockAligned) {
    uint8_t alignedLengths[kAlignedSymbols];
    for (uint32_t i = 0; i < kAlignedSymbols; ++i) {
      alignedLengths[i] = static_cast<uint8_t>(input.read(3));
    }
    if (!buildHuffmanCode(state.aligned, alignedLengths, kAlignedSymbols, kAlignedMaxLength)) {
      return false;
    }
  }
  return readLengths(input, state, state.mainLengths, 0, kLiterals) &&
         readLengths(input, state, state.mainLengths, kLiterals, kMainSymbols) &&
         buildHuffmanCode(state.main, state.mainLengths, kMainSymbols, kMainMaxLength) &&
         readLengths(input, state, state.lengthLengths, 0, kLengthSymbols) &&
         buildHuffmanCode(state.length, state.lengthLengths, kLengthSymbols, kMainMaxLength);
}

// The offset of a match from its position slot, updating the repeated
// offsets; 0 when the aligned code does not decode.
uint32_t matchOffset(LzxInput& input, LzxState& state, uint32_t slot, bool alignedBlock) {
  uint32_t* repeated = state.repeated;
  if (slot < 3) {
    uint32_t offset = repeated[slot];
    repeated[slot] = repeated[0];
    repeated[0] = offset;
    return offset;
  }
  uint32_t extra = kSlots.extraBits[slot];
  uint32_t formatted = kSlots.base[slot];
  if (alignedBlock && extra >= 3) {
    formatted += input.read(extra - 3) << 3;
    uint32_t low = 0;
    if (!decodeSymbol(input, state.aligned, low)) {
      return 0;
    }
    formatted += low;
  } else {
    formatted += input.read(extra);
  }
  uint32_t offset = formatted - 2;
  repeated[2] = repeated[1];
  repeated[1] = repeated[0];
  repeated[0] = offset;
  return offset;
}

bool decodeBlock(LzxInput& input, LzxState& state, bool alignedBlock, uint8_t* output,
                 uint32_t& position, uint32_t blockEnd, uint32_t outputSize) {
  while (position < blockEnd) {
    if (input.exhausted()) {
      return false;
    }
    uint32_t symbol = 0;
    if (!decodeSymbol(input, state.main, symbol)) {
      return false;
    }
    if (symbol < kLiterals) {
      output[position++] = static_cast<uint8_t>(symbol);
      continue;
    }
    symbol -= kLiterals;
    uint32_t length = symbol & 7;
    if (length == kLengthHeaderLong) {
      uint32_t more = 0;
      if (!decodeSymbol(input, state.length, more)) {
        return false;
      }
      length += more;
    }
    length += kMinMatch;
    uint32_t offset = matchOffset(input, state, symbol >> 3, alignedBlock);
    // A match may run on past its block into the next, never past the output.
    if (offset == 0 || offset > position || length > outputSize - position) {
      return false;
    }
    for (uint32_t i = 0; i < length; ++i) {
      output[position + i] = output[position + i - offset];
    }
    position += length;
  }
  return true;
}

bool copyUncompressed(LzxInput& input, LzxState& state, uint8_t* output, uint32_t& position,
                      uint32_t blockEnd) {
  input.align();
  ByteView bytes = input.bytes;
  uint64_t at = input.position;
  if (!bytes.has(at, 12)) {
    return false;
  }
  for (uint32_t i = 0; i < 3; ++i) {
    state.repeated[i] = bytes.le32(at + 4 * i);
  }
  at += 12;
  uint32_t count = blockEnd - position;
  if (!bytes.has(at, count)) {
    return false;
  }
  memcpy(output + position, bytes.bytes + at, count);
  position = blockEnd;
  input.position = at + count + (count & 1);
  return true;
}

void undoE8Translation(uint8_t* data, uint32_t size) {
  if (size <= kE8Tail) {
    return;
  }
  for (uint32_t i = 0; i < size - kE8Tail;) {
    if (data[i] != 0xE8) {
      ++i;
      continue;
    }
    uint8_t* target = data + i + 1;
    int32_t absolute =
        static_cast<int32_t>(static_cast<uint32_t>(target[0]) | target[1] << 8 | target[2] << 16 |
                             static_cast<uint32_t>(target[3]) << 24);
    int32_t position = static_cast<int32_t>(i);
    bool translated = false;
    int32_t relative = 0;
    if (absolute >= 0) {
      if (absolute < kE8FileSize) {
        relative = absolute - position;
        translated = true;
      }
    } else if (absolute >= -position) {
      relative = absolute + kE8FileSize;
      translated = true;
    }
    if (translated) {
      uint32_t value = static_cast<uint32_t>(relative);
      target[0] = static_cast<uint8_t>(value);
      target[1] = static_cast<uint8_t>(value >> 8);
      target[2] = static_cast<uint8_t>(value >> 16);
      target[3] = static_cast<uint8_t>(value >> 24);
    }
    i += 5;
  }
}

}  // namespace

bool decompressLzx(ByteView compressed, uint8_t* output, uint32_t outputSize) {
  if (outputSize > kLzxWindowBytes) {
    return false;
  }
  std::unique_ptr<LzxState> state(new (std::nothrow) LzxState);
  if (state == nullptr) {
    return false;
  }
  memset(state->mainLengths, 0, sizeof state->mainLengths);
  memset(state->lengthLengths, 0, sizeof state->lengthLengths);
  state->repeated[0] = state->repeated[1] = state->repeated[2] = 1;
  LzxInput input;
  input.bytes = compressed;
  uint32_t position = 0;
  while (position < outputSize) {
    if (input.exhausted()) {
      return false;
    }
    uint32_t type = input.read(3);
    uint32_t blockBytes = input.read(1) != 0 ? kDefaultBlockBytes : input.read(16);
    if (blockBytes == 0) {
      return false;
    }
    uint32_t blockEnd = blockBytes < outputSize - position ? position + blockBytes : outputSize;
    bool done = false;
    if (type == kBlockVerbatim || type == kBlockAligned) {
      done = readCodes(input, *state, type) && decodeBlock(input, *state, type == kBlockAligned,
                                                           output, position, blockEnd, outputSize);
    } else if (type == kBlockUncompressed) {
      done = copyUncompressed(input, *state, output, position, blockEnd);
    }
    if (!done) {
      return false;
    }
  }
  undoE8Translation(output, outputSize);
  return true;
}
