// LZX decompression of the 32 KiB chunks of WOF-compressed files (the LZX
// of WIM resources: a 32 KiB window, each chunk on its own).
//
// A chunk is a sequence of blocks read from 16-bit little-endian words,
// most significant bit first. A block header holds its type in 3 bits (1
// verbatim, 2 aligned offset, 3 uncompressed) and its size in output bytes:
// a 1 bit for 32768, else a 0 bit and 16 bits of size.
//
// Verbatim and aligned offset blocks carry Huffman codes: an aligned offset
// block first the 8 lengths of its aligned offset code in 3 bits each; then
// both carry the main code (256 literals and 8 lengths for each of 30
// position slots), in two parts of 256 and 240 lengths, and the length code
// (249 symbols). Each part comes as a pretree of 20 lengths in 4 bits, then
// the lengths coded with it as changes against the previous block's (17
// zeros for 4 + 4 bits, 18 zeros for 20 + 5 bits, 19 a run of 4 + 1 bits of
// one changed length). A main symbol is a literal, or a position slot with a
// length header; slots 0 to 2 repeat one of the last three offsets.
//
// An uncompressed block is aligned to the next 16-bit word (a whole word
// when it is aligned already), holds the three repeated offsets as u32s,
// then its bytes, and one byte of padding after an odd size.
//
// After decoding, each E8 byte (the x86 call instruction) among the first
// size - 10 bytes has the u32 behind it changed back from the absolute
// address it was turned into for a file of 12,000,000 bytes.
#pragma once

#include <cstdint>

#include "ntfs/byte_view.h"

// The largest chunk: the window.
constexpr uint32_t kLzxWindowBytes = 32768;

// Decompresses `compressed` into exactly `outputSize` (at most
// kLzxWindowBytes) bytes at `output`. Returns false for damaged input: an
// unknown block type, a block of size 0, a code whose lengths are
// over-subscribed or run past their end, a code that is not assigned, a
// match that reaches before the output's start or past `outputSize`, or
// input that runs out first (a block that claims more than the output's
// rest ends with it). The contents of `output` are
// then of no account. Sets no last-error value.
bool decompressLzx(ByteView compressed, uint8_t* output, uint32_t outputSize);
