// LZNT1 decompression of the units of an NTFS-compressed stream.
//
// A compressed unit holds a sequence of chunks, each standing for 4096
// bytes of output. A chunk begins with a u16 header: bits 0-11 hold the
// chunk's length including the header, less 3; bits 12-14 hold the
// signature 3; bit 15 is set when the chunk is compressed. An uncompressed
// chunk holds its bytes as they are. A compressed chunk holds groups of a
// flag byte and up to eight items, one per flag bit from the lowest: a
// clear bit is one literal byte, a set bit a u16 back reference into the
// chunk's output so far. A header of 0, or fewer than two bytes left,
// ends the unit.
#pragma once

#include <cstdint>

#include "ntfs/byte_view.h"

// Bytes of output one chunk stands for.
constexpr uint32_t kLznt1ChunkBytes = 4096;

// Chunk header fields.
constexpr uint16_t kLznt1LengthMask = 0x0FFF;  // chunk length with header, less 3
constexpr uint16_t kLznt1SignatureMask = 0x7000;
constexpr uint16_t kLznt1Signature = 0x3000;
constexpr uint16_t kLznt1Compressed = 0x8000;

// Decompresses the chunks in `compressed` into `output`, which has room for
// `outputSize` bytes. Chunk n is written from byte n x 4096 on; whatever the
// chunks leave unwritten up to `outputSize` is set to 0. `produced` gets the
// end of the last chunk's output (0 when there is no chunk). Returns false
// for a damaged unit: a header with a wrong signature, a chunk reaching past
// `compressed`, a back reference cut short or pointing before the chunk's
// start, or output past the chunk's 4096 bytes or past `outputSize`. The
// contents of `output` are then of no account. Sets no last-error value.
bool decompressLznt1(ByteView compressed, uint8_t* output, uint32_t outputSize, uint32_t& produced);
