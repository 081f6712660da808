#include "recover/partition.h"

#include <cstdint>
#include <cstdlib>

#include "recover/bad_sectors.h"
#include "recover/skip_index.h"

namespace {

constexpr uint32_t kBlockEntries = 1024;

SectorRange& entryAt(const Partition& partition, uint32_t i) {
  return partition.skippedBlocks[i / kBlockEntries][i % kBlockEntries];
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
        realloc(partition.skippedBlocks, static_cast<size_t>(slots) * sizeof(SectorRange*));
    if (grown == nullptr) {
      return false;
    }
    partition.skippedBlocks = static_cast<SectorRange**>(grown);
    partition.skippedBlockSlots = slots;
  }
  SectorRange* block = static_cast<SectorRange*>(malloc(kBlockEntries * sizeof(SectorRange)));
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
  bool merged = false;
  if (mayOverlap(partition, first, limit)) {
    for (uint32_t i = 0; i < partition.skippedCount; ++i) {
      if (mergeRange(entryAt(partition, i), first, limit)) {
        merged = true;
      }
    }
  }
  if (!merged) {
    entryAt(partition, partition.skippedCount++) = SectorRange{first, limit};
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

const SectorRange& skippedRange(const Partition& partition, uint32_t i) {
  return entryAt(partition, i);
}

bool skipIfCovered(const Partition& partition, uint64_t& sector) {
  for (uint32_t i = 0; i < partition.skippedCount; ++i) {
    const SectorRange& range = entryAt(partition, i);
    if (range.first <= sector && sector < range.limit) {
      sector = range.limit;
      return true;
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
