// Canonical Huffman codes, as LZXPRESS Huffman and LZX store them: only the
// code length of each symbol is given, and codes are assigned in order of
// length and, within one length, of symbol value.
#pragma once

#include <cstdint>

// The most symbols and the longest code any of the decoders uses.
constexpr uint32_t kHuffmanMaxSymbols = 512;
constexpr uint32_t kHuffmanMaxLength = 16;

// A code built from code lengths, for decoding. Large (a little over 3 KiB):
// kept in the decoder's own state, not on a small stack.
struct HuffmanCode {
  static constexpr uint32_t kFastBits = 10;

  uint16_t counts[kHuffmanMaxLength + 1];  // codes of each length
  uint16_t sorted[kHuffmanMaxSymbols];     // the symbols in code order
  // For every value of the next kFastBits bits: the symbol and its length
  // (symbol << 5 | length) when its code is that short, else kSlow.
  uint16_t fast[1 << kFastBits];
  static constexpr uint16_t kSlow = 0xFFFF;
};

// Builds `code` from `symbolCount` (at most kHuffmanMaxSymbols) lengths of
// at most `maxLength` (at most kHuffmanMaxLength) bits, 0 for a symbol that
// has no code. False when a length is too long or the lengths ask for more
// codes than there are (over-subscribed). A code with room left over
// (incomplete, also one with no symbol at all) is built: its unassigned codes
// fail when met.
bool buildHuffmanCode(HuffmanCode& code, const uint8_t* lengths, uint32_t symbolCount,
                      uint32_t maxLength);

// True when `code` assigns no symbol at all.
bool huffmanCodeIsEmpty(const HuffmanCode& code);

// Decodes one symbol from `bits`, the next 32 bits of the input with the
// first of them in the most significant bit. Sets `symbol` and `length` (the
// bits the code took); false for a code that is not assigned.
bool decodeHuffmanSymbol(const HuffmanCode& code, uint32_t bits, uint32_t& symbol,
                         uint32_t& length);
