// Copying an NTFS-compressed stream, compression unit by compression unit.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "recover/content.h"

struct Partition;
struct RunReader;

// The largest compression unit copied: 16 clusters of 64 KiB and more
// than enough for the 4 KiB clusters NTFS compresses on.
constexpr uint32_t kMaxCompressionUnitBytes = 2 * 1024 * 1024;

// True when a non-resident stream with these header flags and compression
// unit (the u8 at 0x22) is to be decompressed: the compressed flag is set,
// the unit is not 0, and the stream is not encrypted (whose clusters are
// copied as they lie).
bool isCompressedStream(uint16_t flags, uint8_t compressionUnit);

// Writes the stream of `run`'s list to `file` in units of 2^compressionUnit
// clusters, counted from the list's first cluster: a unit whose clusters
// all lie on the disk as it is, a unit with no cluster on the disk as
// zeros, and any other unit as the LZNT1 chunks its clusters hold, in
// their order; each cut at `remaining`, which counts down. A unit the run
// list ends inside covers only the clusters it has. Every run with clusters
// is added to the partition's skipped ranges (as far as `allowance` goes)
// when it is decoded, before any of its clusters is read; once `remaining` is 0 no cluster is read,
// while the rest of the list is still walked for its ranges. A cluster that can't be read is zeros
// in its unit (counted as the file's unreadable sectors); a unit that does not decompress is
// written as zeros and counted as the file's damaged units. Abandoned with ERROR_NTFS_INVALID for a
// unit over kMaxCompressionUnitBytes; Stop when a write fails (its reason) or memory runs out
// (ERROR_NOT_ENOUGH_MEMORY).
ContentOutcome copyCompressedStream(Partition& partition, RunReader& run,
                                    ClusterAllowance& allowance, uint8_t compressionUnit,
                                    HANDLE drive, HANDLE file, uint64_t& remaining);
