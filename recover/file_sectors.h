// The sectors of a range that begin with "FILE", as the first pass over it
// met them: the pass after it goes from one to the next without reading the
// sectors in between again.
//
// They are kept as runs of evenly spaced sectors (an MFT extent is one run:
// a record every record size), 16 bytes a run, in blocks that never move
// as the list grows; at most kMaxFileSectorRuns runs (16 MiB), beyond which
// the list is given up and the range is read again.
#pragma once

#include <cstdint>

struct FileSectors;

constexpr uint32_t kMaxFileSectorRuns = 1u << 20;

// A new, empty list; null when memory is short.
FileSectors* createFileSectors();
// Frees it; does nothing for null.
void destroyFileSectors(FileSectors* list);

// Notes absolute `sector`, which lies past every sector noted before. False
// when it can't be noted (out of memory, the list full, or a sector out of
// order): the list then no longer tells every such sector and must not be
// used.
bool noteFileSector(FileSectors& list, uint64_t sector);

// The first sector noted at or after `sector`; UINT64_MAX when there is none.
// Fastest when called with ascending sectors.
uint64_t nextFileSector(FileSectors& list, uint64_t sector);
