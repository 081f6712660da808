/*
 * Turns code lengths into canonical decoding tables and reads symbols back through them. Building
 * counts the codes of each length, sorts the symbols into code order and fills a table indexed by
 * the next 10 bits. Decoding tries that table first and walks the counts for longer codes, so a
 * code is usable only after a build that returned true.
 */
#include "ntfs/huffman_code.h"

bool buildHuffmanCode(HuffmanCode& code, const uint8_t* lengths, uint32_t symbolCount,
                      uint32_t maxLength) {
  if (symbolCount > kHuffmanMaxSymbols || maxLength > kHuffmanMaxLength) {
    return false;
  }
  for (uint32_t length = 0; length <= kHuffmanMaxLength; ++length) {
    code.counts[length] = 0;
  }
  for (uint32_t symbol = 0; symbol < symbolCount; ++symbol) {
    if (lengths[symbol] > maxLength) {
      return false;
    }
    ++code.counts[lengths[symbol]];
  }
  // Kraft's inequality: no more codes of each length than are left free.
  int32_t left = 1;
  for (uint32_t length = 1; length <= maxLength; ++length) {
    // Lengths 1, 2, 2 leave 1, then 0, a full code; three codes of length 1 give 2 - 3 = -1 and
    // fail.
    left = 2 * left - code.counts[length];
    if (left < 0) {
      return false;
    }
  }
  // Two extra places, since the loop below writes offsets[17]; counts[0] holds the symbols without
  // a code and stays out of the sums.
  uint16_t offsets[kHuffmanMaxLength + 2];
  offsets[1] = 0;
  for (uint32_t length = 1; length <= kHuffmanMaxLength; ++length) {
    offsets[length + 1] = static_cast<uint16_t>(offsets[length] + code.counts[length]);
  }
  for (uint32_t symbol = 0; symbol < symbolCount; ++symbol) {
    if (lengths[symbol] != 0) {
      code.sorted[offsets[lengths[symbol]]++] = static_cast<uint16_t>(symbol);
    }
  }
  for (uint32_t i = 0; i < (1u << HuffmanCode::kFastBits); ++i) {
    code.fast[i] = HuffmanCode::kSlow;
  }
  // The codes of each length follow on from the shorter ones, in the order
  // of `sorted`.
  uint32_t next = 0;
  uint32_t index = 0;
  for (uint32_t length = 1; length <= HuffmanCode::kFastBits; ++length) {
    for (uint32_t i = 0; i < code.counts[length]; ++i, ++next, ++index) {
      uint32_t shift = HuffmanCode::kFastBits - length;
      uint16_t entry = static_cast<uint16_t>(code.sorted[index] << 5 | length);
      // A short code owns every index that starts with it: code 10 of length 2 has shift 8 and
      // fills 512 to 767.
      for (uint32_t fill = next << shift; fill < (next + 1) << shift; ++fill) {
        code.fast[fill] = entry;
      }
    }
    next <<= 1;
  }
  return true;
}

bool huffmanCodeIsEmpty(const HuffmanCode& code) {
  for (uint32_t length = 1; length <= kHuffmanMaxLength; ++length) {
    if (code.counts[length] != 0) {
      return false;
    }
  }
  return true;
}

bool decodeHuffmanSymbol(const HuffmanCode& code, uint32_t bits, uint32_t& symbol,
                         uint32_t& length) {
  uint16_t entry = code.fast[bits >> (32 - HuffmanCode::kFastBits)];
  if (entry != HuffmanCode::kSlow) {
    symbol = entry >> 5;
    length = entry & 31;
    return true;
  }
  // Length by length: `value` is the code read so far, `first` the first
  // code of this length, `index` the place of that code's symbol.
  uint32_t value = 0;
  uint32_t first = 0;
  uint32_t index = 0;
  for (uint32_t bitsRead = 1; bitsRead <= kHuffmanMaxLength; ++bitsRead) {
    value |= (bits >> (32 - bitsRead)) & 1;
    uint32_t count = code.counts[bitsRead];
    // The subtraction can't wrap: a value not matched at one length is at least first + count, so
    // it stays at or above the next first.
    if (value - first < count) {
      symbol = code.sorted[index + value - first];
      length = bitsRead;
      return true;
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return false;
}
