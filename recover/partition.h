// The partition under recovery and the sector ranges already copied out.
#pragma once

#include <cstdint>

#include "ntfs/volume.h"

struct SkipIndex;
struct DirectoryTimeList;
struct BadSectors;
struct PackedRange;

// A half-open range [first, limit) of absolute sectors.
struct SectorRange {
  uint64_t first;
  uint64_t limit;
};

// One per run: the volume under recovery and the sector ranges already
// copied out.
struct Partition : Volume {
  PackedRange** skippedBlocks;   // copied ranges in the order first recorded, 1024 a block in 10
                                 // bytes each; null until the first
  uint32_t skippedBlockSlots;    // blocks `skippedBlocks` has room for
  uint32_t skippedCapacity;      // entries the blocks have room for; grows by one block of 1024
  uint32_t skippedCount;         // entries in use
  SectorRange* skippedWide;      // the entries with a sector at or past 2^40 - 1, which the
                                 // blocks only point to
  uint32_t skippedWideCount;     // entries in use
  uint32_t skippedWideCapacity;  // entries `skippedWide` has room for
  SkipIndex* skipIndex;          // the union of the entries, for the scan; null when not whole
  bool skipIndexLost;            // memory ran out once: the list alone is asked
  SkipIndex* hollowSpans;        // the spans of entries that cover no sector (see addSkipRange)
  bool walkEveryRange;     // a hollow entry's span could not be kept: every range walks the list
  SkipIndex* mftSectors;   // sectors known to hold the MFT's records: never skipped as content
  BadSectors* badSectors;  // the sectors found unreadable in this run
  uint32_t fromSector;     // --from: the scan outside the MFT begins here; 0 for firstSector
  bool resuming;           // --from given: entries an earlier run made are passed over
  uint64_t resumeSector;   // where a run that ended early goes on, once it has
  bool recoverDeleted;     // after the live tree, the records not in use under [deleted]
  bool inDeletedPass;      // that pass has begun: the live tree is whole, there is no going on
  DirectoryTimeList* directoryTimes;  // the directories placed, timed at the end; null: none kept
};

// A new Partition with every field zero; null when memory is exhausted.
Partition* createPartition();

// Frees the skipped list and its indexes, the unreadable sectors, the MFT
// map and the record places, then the Partition. Does nothing for null.
void destroyPartition(Partition* partition);

// True when the new range [first, limit) overlaps the stored one (shares a
// sector, or equals it); the stored range is then widened to the union.
bool mergeRange(SectorRange& stored, uint64_t first, uint64_t limit);

// Records [first, limit) as copied: widens every stored range it overlaps,
// or appends it when none. The list first grows by a block of 1024 entries
// when it is full (the entries stored stay where they are); when that fails
// the range is lost and the list stays as it was. Only the entries the
// range may overlap are walked: none when the index shows it shares no
// sector with them.
void addSkipRange(Partition& partition, uint64_t first, uint64_t limit);

// Entry `i` of the list, i < skippedCount, in the order first recorded.
SectorRange skippedRange(const Partition& partition, uint32_t i);

// True when a stored range covers `sector`; `sector` is then moved to the
// limit of the first such range in list order. False, `sector` unchanged,
// otherwise.
bool skipIfCovered(const Partition& partition, uint64_t& sector);

// Moves `sector` to the first sector at or after it that no stored range
// covers: where repeated skipIfCovered calls would land, found through the
// index in logarithmic time. True when it moved.
bool skipCoveredRanges(const Partition& partition, uint64_t& sector);

// The first sector after `sector` at which a stored range may begin: until
// then no sector needs the cover test, as long as no range is added. With
// nothing stored, never; without an index, the next sector.
uint64_t nextCoverTest(const Partition& partition, uint64_t sector);
