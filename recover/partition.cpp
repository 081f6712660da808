#include "recover/partition.h"

#include <cstdint>
#include <cstdlib>

#include "recover/bad_sectors.h"
#include "recover/skip_index.h"

namespace {

constexpr uint32_t kSkippedGrowth = 1024;

// Keeps the index equal to the union of the list: every range the list took
// in covers exactly its own sectors more.
void indexRange(Partition& partition, uint64_t first, uint64_t limit) {
  if (partition.skipIndexLost) {
    return;
  }
  if (partition.skipIndex == nullptr) {
    partition.skipIndex = createSkipIndex();
  }
  if (partition.skipIndex == nullptr || !addToSkipIndex(*partition.skipIndex, first, limit)) {
    destroySkipIndex(partition.skipIndex);
    partition.skipIndex = nullptr;
    partition.skipIndexLost = true;
  }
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
  free(partition->skipped);
  partition->skipped = nullptr;
  partition->skippedCapacity = 0;
  partition->skippedCount = 0;
  destroySkipIndex(partition->skipIndex);
  partition->skipIndex = nullptr;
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
  if (partition.skippedCount == partition.skippedCapacity) {
    uint64_t capacity = static_cast<uint64_t>(partition.skippedCapacity) + kSkippedGrowth;
    if (capacity > UINT32_MAX || capacity > SIZE_MAX / sizeof(SectorRange)) {
      return;
    }
    void* grown = realloc(partition.skipped, static_cast<size_t>(capacity) * sizeof(SectorRange));
    if (grown == nullptr) {
      return;
    }
    partition.skipped = static_cast<SectorRange*>(grown);
    partition.skippedCapacity = static_cast<uint32_t>(capacity);
  }
  // A range that shares no sector with what is stored overlaps no entry:
  // the index says so without walking the list. Entries that cover nothing
  // (empty or inverted) can still be widened by a range around them, so
  // once one is stored every range walks the list.
  bool merged = false;
  if (first >= limit || partition.skippedHollow || partition.skipIndex == nullptr ||
      coversAny(*partition.skipIndex, first, limit)) {
    for (uint32_t i = 0; i < partition.skippedCount; ++i) {
      if (mergeRange(partition.skipped[i], first, limit)) {
        merged = true;
      }
    }
  }
  if (!merged) {
    partition.skipped[partition.skippedCount++] = SectorRange{first, limit};
    partition.skippedHollow = partition.skippedHollow || first >= limit;
  }
  indexRange(partition, first, limit);
}

bool skipIfCovered(const Partition& partition, uint64_t& sector) {
  for (uint32_t i = 0; i < partition.skippedCount; ++i) {
    const SectorRange& range = partition.skipped[i];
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
