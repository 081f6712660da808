#include "recover/partition.h"

#include <cstdint>
#include <cstdlib>

#include "recover/bad_sectors.h"
#include "recover/packed_sector.h"
#include "recover/skip_index.h"

namespace {

constexpr uint32_t kBlockEntries = 1024;
constexpr uint64_t kWideMark = (uint64_t{1} << 40) - 1;

}  // namespace

// An entry of the list: first and limit as 40-bit little-endian numbers.
// A first of kWideMark marks an entry kept in full in `skippedWide`, at the
// place the limit gives.
struct PackedRange {
  uint8_t bytes[10];
};

namespace {

bool fitsPacked(uint64_t first, uint64_t limit) { return first < kWideMark && limit <= kWideMark; }

PackedRange& packedAt(const Partition& partition, uint32_t i) {
  return partition.skippedBlocks[i / kBlockEntries][i % kBlockEntries];
}

SectorRange entryAt(const Partition& partition, uint32_t i) {
  const PackedRange& packed = packedAt(partition, i);
  uint64_t first = load40(packed.bytes);
  uint64_t limit = load40(packed.bytes + 5);
  return first == kWideMark ? partition.skippedWide[limit] : SectorRange{first, limit};
}

// Stores `range` as entry `i`, stored before unless `fresh`; an entry that
// does not fit in 10 bytes takes one of the places in `skippedWide` made
// ready for it.
void storeAt(Partition& partition, uint32_t i, SectorRange range, bool fresh) {
  PackedRange& packed = packedAt(partition, i);
  if (!fresh && load40(packed.bytes) == kWideMark) {
    partition.skippedWide[load40(packed.bytes + 5)] = range;
    return;
  }
  if (!fitsPacked(range.first, range.limit)) {
    uint32_t place = partition.skippedWideCount++;
    partition.skippedWide[place] = range;
    store40(packed.bytes, kWideMark);
    store40(packed.bytes + 5, place);
    return;
  }
  store40(packed.bytes, range.first);
  store40(packed.bytes + 5, range.limit);
}

// Room in `skippedWide` for `more` entries; false when there is none.
bool makeWideRoom(Partition& partition, uint64_t more) {
  uint64_t needed = static_cast<uint64_t>(partition.skippedWideCount) + more;
  if (needed <= partition.skippedWideCapacity) {
    return true;
  }
  uint64_t capacity = needed > 2 * uint64_t{partition.skippedWideCapacity}
                          ? needed
                          : 2 * uint64_t{partition.skippedWideCapacity};
  if (capacity > UINT32_MAX || capacity > SIZE_MAX / sizeof(SectorRange)) {
    return false;
  }
  void* grown = realloc(partition.skippedWide, static_cast<size_t>(capacity) * sizeof(SectorRange));
  if (grown == nullptr) {
    return false;
  }
  partition.skippedWide = static_cast<SectorRange*>(grown);
  partition.skippedWideCapacity = static_cast<uint32_t>(capacity);
  return true;
}

// Room for one more entry: a new block when the last is full. Only the
// table of blocks is ever copied, never an entry.
bool makeRoom(Partition& partition) {
  if (partition.skippedCount < partition.skippedCapacity) {
    return true;
  }
  uint32_t blocks = partition.skippedCapacity / kBlockEntries;
  if (partition.skippedCapacity > UINT32_MAX - kBlockEntries) {
    return false;
  }
  if (blocks == partition.skippedBlockSlots) {
    uint32_t slots = blocks < 16 ? 16 : blocks * 2;
    void* grown =
        realloc(partition.skippedBlocks, static_cast<size_t>(slots) * sizeof(PackedRange*));
    if (grown == nullptr) {
      return false;
    }
    partition.skippedBlocks = static_cast<PackedRange**>(grown);
    partition.skippedBlockSlots = slots;
  }
  PackedRange* block = static_cast<PackedRange*>(malloc(kBlockEntries * sizeof(PackedRange)));
  if (block == nullptr) {
    return false;
  }
  partition.skippedBlocks[blocks] = block;
  partition.skippedCapacity += kBlockEntries;
  return true;
}

// Adds [first, limit) to `index`, created on first use; without memory the
// index is given up and `lost` set.
void keepInIndex(SkipIndex*& index, bool& lost, uint64_t first, uint64_t limit) {
  if (lost) {
    return;
  }
  if (index == nullptr) {
    index = createSkipIndex();
  }
  if (index == nullptr || !addToSkipIndex(*index, first, limit)) {
    destroySkipIndex(index);
    index = nullptr;
    lost = true;
  }
}

// The sectors a range stands on: its own when it covers any, else the
// closed span between its limit and its first. Two ranges that merge share
// a sector of their spans: an entry that covers nothing is widened only by a
// range around its whole span, or by its equal. False when the span can't
// be told (first and limit both the last sector).
bool spanOf(uint64_t first, uint64_t limit, uint64_t& spanFirst, uint64_t& spanLimit) {
  if (first < limit) {
    spanFirst = first;
    spanLimit = limit;
    return true;
  }
  spanFirst = limit;
  spanLimit = first == UINT64_MAX ? UINT64_MAX : first + 1;
  return spanFirst < spanLimit;
}

// True when some stored entry may overlap [first, limit).
bool mayOverlap(const Partition& partition, uint64_t first, uint64_t limit) {
  if (partition.skippedCount == 0) {
    return false;
  }
  uint64_t spanFirst = 0;
  uint64_t spanLimit = 0;
  if (partition.skipIndex == nullptr || partition.walkEveryRange ||
      !spanOf(first, limit, spanFirst, spanLimit)) {
    return true;
  }
  return coversAny(*partition.skipIndex, spanFirst, spanLimit) ||
         (partition.hollowSpans != nullptr &&
          coversAny(*partition.hollowSpans, spanFirst, spanLimit));
}

}  // namespace

Partition* createPartition() {
  Partition* partition = static_cast<Partition*>(calloc(1, sizeof(Partition)));
  if (partition == nullptr) {
    return nullptr;
  }
  partition->badSectors = createBadSectors();
  if (partition->badSectors == nullptr) {
    free(partition);
    return nullptr;
  }
  return partition;
}

void destroyPartition(Partition* partition) {
  if (partition == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < partition->skippedCapacity / kBlockEntries; ++i) {
    free(partition->skippedBlocks[i]);
  }
  free(partition->skippedBlocks);
  partition->skippedBlocks = nullptr;
  partition->skippedBlockSlots = 0;
  partition->skippedCapacity = 0;
  partition->skippedCount = 0;
  free(partition->skippedWide);
  partition->skippedWide = nullptr;
  partition->skippedWideCount = 0;
  partition->skippedWideCapacity = 0;
  destroySkipIndex(partition->skipIndex);
  partition->skipIndex = nullptr;
  destroySkipIndex(partition->hollowSpans);
  partition->hollowSpans = nullptr;
  destroySkipIndex(partition->mftSectors);
  partition->mftSectors = nullptr;
  destroyBadSectors(partition->badSectors);
  partition->badSectors = nullptr;
  releaseVolume(*partition);
  free(partition);
}

bool mergeRange(SectorRange& stored, uint64_t first, uint64_t limit) {
  bool equal = first == stored.first && limit == stored.limit;
  if (!equal && !(first < stored.limit && stored.first < limit)) {
    return false;
  }
  if (first < stored.first) {
    stored.first = first;
  }
  if (limit > stored.limit) {
    stored.limit = limit;
  }
  return true;
}

void addSkipRange(Partition& partition, uint64_t first, uint64_t limit) {
  if (!makeRoom(partition)) {
    return;
  }
  bool walk = mayOverlap(partition, first, limit);
  // A range past what 10 bytes hold makes every entry it widens wide too:
  // their places are made first, so that a failure changes nothing.
  if (!fitsPacked(first, limit)) {
    uint64_t widened = 0;
    for (uint32_t i = 0; walk && i < partition.skippedCount; ++i) {
      SectorRange range = entryAt(partition, i);
      bool packed = fitsPacked(range.first, range.limit);
      widened += packed && mergeRange(range, first, limit) ? 1 : 0;
    }
    if (!makeWideRoom(partition, widened + 1)) {
      return;
    }
  }
  bool merged = false;
  for (uint32_t i = 0; walk && i < partition.skippedCount; ++i) {
    SectorRange range = entryAt(partition, i);
    if (mergeRange(range, first, limit)) {
      storeAt(partition, i, range, false);
      merged = true;
    }
  }
  if (!merged) {
    storeAt(partition, partition.skippedCount++, SectorRange{first, limit}, true);
    uint64_t spanFirst = 0;
    uint64_t spanLimit = 0;
    // An entry that covers no sector is not in the index; its span is kept
    // apart, so that the ranges around it still walk the list.
    if (first >= limit && !partition.walkEveryRange) {
      bool lost = !spanOf(first, limit, spanFirst, spanLimit);
      if (!lost) {
        keepInIndex(partition.hollowSpans, lost, spanFirst, spanLimit);
      }
      partition.walkEveryRange = lost;
    }
  }
  keepInIndex(partition.skipIndex, partition.skipIndexLost, first, limit);
}

SectorRange skippedRange(const Partition& partition, uint32_t i) { return entryAt(partition, i); }

bool skipIfCovered(const Partition& partition, uint64_t& sector) {
  for (uint32_t at = 0; at < partition.skippedCount; at += kBlockEntries) {
    const PackedRange* block = partition.skippedBlocks[at / kBlockEntries];
    uint32_t entries =
        partition.skippedCount - at < kBlockEntries ? partition.skippedCount - at : kBlockEntries;
    for (uint32_t i = 0; i < entries; ++i) {
      uint64_t first = load40(block[i].bytes);
      uint64_t limit = load40(block[i].bytes + 5);
      SectorRange range =
          first == kWideMark ? partition.skippedWide[limit] : SectorRange{first, limit};
      if (range.first <= sector && sector < range.limit) {
        sector = range.limit;
        return true;
      }
    }
  }
  return false;
}

bool skipCoveredRanges(const Partition& partition, uint64_t& sector) {
  if (partition.skipIndex != nullptr) {
    uint64_t landing = firstUncovered(*partition.skipIndex, sector);
    bool moved = landing != sector;
    sector = landing;
    return moved;
  }
  bool moved = false;
  while (skipIfCovered(partition, sector)) {
    moved = true;
  }
  return moved;
}

uint64_t nextCoverTest(const Partition& partition, uint64_t sector) {
  if (partition.skipIndex != nullptr) {
    return nextCovered(*partition.skipIndex, sector);
  }
  return partition.skippedCount == 0 ? UINT64_MAX : sector + 1;
}
