// Files compressed by the Windows Overlay Filter (CompactOS, compact /exe):
// the file's unnamed $DATA is sparse, a $REPARSE_POINT of tag
// IO_REPARSE_TAG_WOF names the algorithm, and the named stream
// WofCompressedData holds the content in chunks of 4, 8, 16 (XPRESS, that
// is LZXPRESS Huffman) or 32 KiB (LZX), each compressed on its own.
//
// The stream begins with a table of where every chunk but the first
// begins, counted from the table's end: u32s, or u64s for a file over 4 GiB.
// The chunks follow in order; a chunk whose stored length is its whole
// length is stored as it is.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "recover/content.h"

struct Partition;
struct MftRecord;

constexpr uint32_t kReparseTagWof = 0x80000017;

// $REPARSE_POINT value fields (offsets from the value's first byte).
constexpr uint32_t kReparseTagOffset = 0x00;         // u32
constexpr uint32_t kReparseDataLengthOffset = 0x04;  // u16, bytes after the 8-byte header
constexpr uint32_t kWofVersionOffset = 0x08;         // u32, 1
constexpr uint32_t kWofProviderOffset = 0x0C;        // u32
constexpr uint32_t kWofFileVersionOffset = 0x10;     // u32, 1
constexpr uint32_t kWofAlgorithmOffset = 0x14;       // u32
constexpr uint32_t kWofProviderFile = 2;             // the file's own WofCompressedData

enum WofAlgorithm : uint32_t {
  kWofXpress4k = 0,
  kWofLzx = 1,
  kWofXpress8k = 2,
  kWofXpress16k = 3,
};

// True when the record's resident $REPARSE_POINT (found through its
// attribute list with `drive`) says WOF's file provider compressed the
// file; `algorithm` then holds the algorithm's number, known or not.
bool wofCompressed(const MftRecord& record, HANDLE drive, uint32_t& algorithm);

// Writes the `size` bytes of a WOF-compressed file to `file` from its
// WofCompressedData stream, chunk by chunk. A chunk that can't be read or
// does not decompress (its place in the table damaged, its bytes cut short,
// the stream missing) becomes zeros, a hole where the output keeps holes,
// and the line says how many: " (N damaged chunks written as zeros)". The
// stream's runs are added to the partition's skipped ranges before any of
// its clusters is read. Abandoned with ERROR_NTFS_NOTIMPLEMENTED for an
// algorithm it does not know; Stop when a write fails in a way that stops
// the run (writeFailureOutcome) or memory runs out.
ContentOutcome copyWofContent(Partition& partition, const MftRecord& record, HANDLE drive,
                              HANDLE file, uint64_t size, uint32_t algorithm);
