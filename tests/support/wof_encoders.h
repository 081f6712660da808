// Encoders for the chunk formats of WOF-compressed files, written for the
// tests: LZXPRESS Huffman and LZX (verbatim, aligned offset and uncompressed
// blocks), each a plain greedy LZ77 with canonical Huffman codes, and the
// WofCompressedData stream that holds the chunks behind a chunk table.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/fixtures.h"

// Code lengths of at most `maxLength` bits for symbols of these
// frequencies (0 for a symbol never used), as a canonical Huffman code
// takes them: Kraft's inequality holds.
std::vector<uint8_t> huffmanLengths(const std::vector<uint32_t>& frequencies, uint32_t maxLength);

// `data` as one LZXPRESS Huffman stream (a block of 256 bytes of code
// lengths per 65536 bytes). Matches are at least 3 bytes long and at most
// `maxMatch`; `useMatches` false gives literals only.
Bytes encodeXpressHuffman(const Bytes& data, uint32_t maxMatch = 65538, bool useMatches = true);

// One block of an LZX chunk: its type (1 verbatim, 2 aligned offset, 3
// uncompressed) and how many bytes of the chunk it holds.
struct LzxBlockPlan {
  uint32_t type;
  uint32_t size;
};

// `data` (at most 32768 bytes) as one LZX chunk in the given blocks, whose
// sizes add up to the data's size; the E8 translation is applied first, as
// the decoder undoes it.
Bytes encodeLzx(const Bytes& data, const std::vector<LzxBlockPlan>& blocks);

// The E8 translation of an LZX chunk, as the encoder applies it.
void translateE8(Bytes& data);

// A WofCompressedData stream: the chunk table (the start of every chunk
// after the first, counted from the table's end, in 4 bytes, or 8 when
// `wideTable`), then the chunks as given.
Bytes wofStream(const std::vector<Bytes>& chunks, bool wideTable = false);

// The value of a $REPARSE_POINT attribute for a file compressed by WOF
// with `algorithm` (0 XPRESS4K, 1 LZX, 2 XPRESS8K, 3 XPRESS16K).
Bytes wofReparseValue(uint32_t algorithm, uint32_t provider = 2);

// `size` bytes that compress the way files do, in pieces chosen by `seed`:
// words of text, x86-like code with E8 calls to near and far targets,
// records of one length (repeated offsets), runs of one byte and random
// bytes.
Bytes sampleContent(size_t size, uint32_t seed);

// The bytes of one chunk of each algorithm (0 XPRESS4K, 1 LZX, 2 XPRESS8K,
// 3 XPRESS16K).
uint32_t wofChunkBytes(uint32_t algorithm);

// `data` cut into chunks of the algorithm and each compressed with the
// tests' encoders (LZX chunks in verbatim, aligned offset and mixed blocks
// by turns); a chunk that does not get smaller is stored as it is.
std::vector<Bytes> wofChunks(const Bytes& data, uint32_t algorithm);

// The WofCompressedData stream of `data` as wimcapture (wimtools), a real
// compressor of these formats, makes it: a WIM resource of one file, whose
// chunk table and chunks are laid out as the stream's. Fails the current
// test (returning nothing) when wimcapture is missing or the WIM holds no
// compressed resource of the file. `work` is a scratch directory.
Bytes wimcaptureStream(const Bytes& data, uint32_t algorithm, const std::string& work);
