// LZXPRESS Huffman decompression, the XPRESS4K, XPRESS8K and XPRESS16K
// chunks of WOF-compressed files.
//
// The compressed bytes are a sequence of blocks, each standing for up to
// 65536 bytes of output. A block begins with 256 bytes of Huffman code
// lengths, one 4-bit length per symbol (the low nibble for the even symbol),
// for 512 symbols: 0-255 are literal bytes, 256-511 matches. Codes are
// canonical and at most 15 bits long. Then come the codes, read from 16-bit
// little-endian words with the most significant bit first. A match symbol
// holds the match length (its low four bits, plus 3) and the number of bits
// of its offset (its high four bits); a length of 15 is extended by a byte,
// and a byte of 255 by a u16 (and a u16 of 0 by a u32), taken from the
// input at the position the bit reader has reached. The offset is those
// bits with a leading 1, and counts back from the output position.
#pragma once

#include <cstdint>

#include "ntfs/byte_view.h"

// Bytes of output one block stands for.
constexpr uint32_t kXpressBlockBytes = 65536;

// Decompresses `compressed` into exactly `outputSize` bytes at `output`.
// Returns false for damaged input: a code length table that is cut short,
// over-subscribed or empty, a code that the table does not assign, a match
// that reaches before the output's start or past `outputSize`, or input
// that runs out before the output is complete. The contents of `output`
// are then of no account. Sets no last-error value.
bool decompressXpressHuffman(ByteView compressed, uint8_t* output, uint32_t outputSize);
