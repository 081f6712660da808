#include "ntfs/mft_map.h"

#include <cstdlib>

#include "recover/partition.h"

uint64_t recordSector(const Partition& partition, uint64_t recordNumber) {
  return static_cast<uint64_t>(partition.firstSector) + partition.mftOffset + 2 * recordNumber;
}

bool takeMftMap(Partition& /*partition*/, const MftRecord& /*mftRecord*/) { return false; }

void releaseMftMap(MftMap& map) {
  free(map.extents);
  map.extents = nullptr;
  map.count = 0;
}
