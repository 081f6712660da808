#include "recover/scan.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ntfs/mft_map.h"
#include "ntfs/mft_record.h"
#include "ntfs/record_index.h"
#include "ntfs/sector_buffer.h"
#include "recover/partition.h"
#include "recover/progress.h"
#include "recover/record_recovery.h"
#include "recover/skip_index.h"

namespace {

// What every pass of one scan shares.
struct ScanState {
  Partition& partition;
  HANDLE drive;
  const WCHAR* outputRoot;
  ScanProgress progress;
  uint8_t sector[kSectorSize];                   // one buffer for every sector read
  uint8_t record[kRecordSectors * kSectorSize];  // a record read whole by the first pass
};

// Reads the 512 bytes of absolute `sector` into `buffer`. A read that ends
// early leaves zeros behind the bytes it delivered, so nothing of an earlier
// sector is tested again.
bool readSector(HANDLE drive, uint64_t sector, uint8_t* buffer) {
  if (!seekDrive(drive, sector * kSectorSize)) {
    return false;
  }
  DWORD countRead = 0;
  if (!readDrive(drive, buffer, kSectorSize, &countRead)) {
    return false;
  }
  if (countRead < kSectorSize) {
    memset(buffer + countRead, 0, kSectorSize - countRead);
  }
  return true;
}

bool beginsWithFile(const uint8_t* sector) {
  return sector[0] == 'F' && sector[1] == 'I' && sector[2] == 'L' && sector[3] == 'E';
}

// Tests every sector of [first, limit) in ascending order, stepping over
// the skipped ranges, and recovers each that begins with "FILE". 1 at the
// limit, 0 on a failure with its reason in the last-error value.
int scanRange(ScanState& scan, uint64_t first, uint64_t limit) {
  uint64_t sector = first;
  uint64_t coverTest = sector;  // no stored range begins before this sector
  while (sector < limit) {
    if (sector >= coverTest) {
      uint64_t before = sector;
      skipCoveredRanges(scan.partition, sector);
      advanceProgress(scan.progress, (sector < limit ? sector : limit) - before);
      if (sector >= limit) {
        break;
      }
      coverTest = nextCoverTest(scan.partition, sector);
    }
    // The sectors up to the next cover test are tested in place in the read
    // cache, as many as its window holds; one at a time where it can't.
    uint64_t stretch = (coverTest < limit ? coverTest : limit) - sector;
    DWORD available = 0;
    const uint8_t* bytes = viewDrive(scan.drive, sector * kSectorSize, kSectorSize, &available);
    if (bytes == nullptr) {
      if (!readSector(scan.drive, sector, scan.sector)) {
        return 0;
      }
      bytes = scan.sector;
      available = kSectorSize;
    }
    uint64_t inView = available / kSectorSize;
    inView = inView < stretch ? inView : stretch;
    uint64_t tested = 0;
    while (tested < inView && !beginsWithFile(bytes + tested * kSectorSize)) {
      ++tested;
    }
    sector += tested;
    advanceProgress(scan.progress, tested);
    if (tested == inView) {
      continue;
    }
    ++scan.progress.records;
    endProgress(scan.progress);
    SetCurrentDirectoryW(scan.outputRoot);
    int goOn = recoverRecord(scan.partition, sector, scan.drive);
    fputc('\n', stdout);
    if (goOn == 0) {
      return 0;
    }
    coverTest = sector + 1;  // the record's content may now be stored
    ++sector;
    advanceProgress(scan.progress, 1);
  }
  return 1;
}

// The first pass's one way of reading: the bytes from absolute `sector` on,
// at least `count` sectors of them, in place in the read cache where it has
// them, else read into `buffer` (`count` sectors at most). A read that ends
// early leaves zeros behind what it delivered. Null when the read fails.
const uint8_t* readForIndex(HANDLE drive, uint64_t sector, uint32_t count, uint8_t* buffer,
                            uint64_t* sectorsHeld) {
  DWORD available = 0;
  const uint8_t* bytes = viewDrive(drive, sector * kSectorSize, count * kSectorSize, &available);
  if (bytes != nullptr) {
    *sectorsHeld = available / kSectorSize;
    return bytes;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!readSector(drive, sector + i, buffer + i * kSectorSize)) {
      if (i == 0) {
        return nullptr;
      }
      memset(buffer + i * kSectorSize, 0, (count - i) * kSectorSize);
      break;
    }
  }
  *sectorsHeld = count;
  return buffer;
}

// The first pass, when the MFT's map can't be had: every record of
// [first, limit) indexed by its number, so that records named by number are
// found wherever the MFT grew to. A sector that can't be read is passed over
// (the scan that follows meets it as it would without this pass). Without
// memory for the index the partition gets none.
void indexRecords(ScanState& scan, uint64_t first, uint64_t limit) {
  Partition& partition = scan.partition;
  RecordIndex* index = createRecordIndex();
  uint64_t sector = first;
  while (sector < limit && index != nullptr) {
    uint64_t held = 0;
    const uint8_t* bytes = readForIndex(scan.drive, sector, 1, scan.sector, &held);
    if (bytes == nullptr) {
      ++sector;
      advanceProgress(scan.progress, 1);
      continue;
    }
    uint64_t inView = held < limit - sector ? held : limit - sector;
    for (uint64_t i = 0; i < inView && index != nullptr; ++i) {
      const uint8_t* at = bytes + i * kSectorSize;
      if (!beginsWithFile(at)) {
        continue;
      }
      uint64_t recordHeld = held - i;
      const uint8_t* record = at;
      if (recordHeld < kRecordSectors) {
        record = readForIndex(scan.drive, sector + i, kRecordSectors, scan.record, &recordHeld);
        if (record == nullptr) {
          inView = i + 1;
          break;
        }
        // The window the cache had may be gone: the rest of this one is
        // read again from the next sector on.
        inView = i + 1;
      }
      if (!indexRecordBytes(*index, record, sector + i)) {
        destroyRecordIndex(index);
        index = nullptr;
      }
    }
    sector += inView;
    advanceProgress(scan.progress, inView);
  }
  if (index != nullptr) {
    finishRecordIndex(*index);
  }
  partition.recordIndex = index;
  SetLastError(ERROR_SUCCESS);
}

// Records of the MFT itself come in stretches: it grows by several records
// at a time, formatted one after the other. A lone valid record is more
// likely a copy inside a file's content (which must stay skipped) than the
// MFT.
constexpr uint32_t kShortestMftStretch = 4;

struct Protection {
  const RecordIndex& index;
  SkipIndex& sectors;
};

void protectIndexedRecord(void* context, const IndexedRecord& record) {
  Protection& protection = *static_cast<Protection*>(context);
  if (indexedStretchLength(protection.index, record) >= kShortestMftStretch) {
    addToSkipIndex(protection.sectors, indexedSector(record),
                   indexedSector(record) + kRecordSectors);
  }
}

// The part of the MFT extent `extent` inside [first, limit), in sectors;
// empty when it lies outside.
SectorRange extentSectors(const Partition& partition, const MftExtent& extent) {
  uint64_t base = partition.firstSector;
  uint64_t start = clusterSector(partition, extent.lcn);
  uint64_t end = start + extent.clusters * partition.clusterSectors;
  if (end < start) {
    end = UINT64_MAX;  // an extent that wraps reaches no further than the drive
  }
  uint64_t first = start > base ? start : base;
  uint64_t limit = end < partition.endSector ? end : partition.endSector;
  return first < limit ? SectorRange{first, limit} : SectorRange{0, 0};
}

uint64_t sectorsOfExtents(const Partition& partition) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < partition.mftMap.count; ++i) {
    SectorRange range = extentSectors(partition, partition.mftMap.extents[i]);
    total += range.limit - range.first;
  }
  return total;
}

// The sectors known to hold the MFT's records, which no run of content may
// claim: the map's extents, or without a map the records the index gives
// their numbers. Without memory for them nothing is protected.
void protectMftSectors(Partition& partition) {
  SkipIndex* sectors = createSkipIndex();
  if (sectors == nullptr) {
    return;
  }
  bool whole = true;
  for (uint32_t i = 0; i < partition.mftMap.count && whole; ++i) {
    SectorRange range = extentSectors(partition, partition.mftMap.extents[i]);
    whole = range.first >= range.limit || addToSkipIndex(*sectors, range.first, range.limit);
  }
  if (partition.mftMap.extents == nullptr && partition.recordIndex != nullptr) {
    Protection protection{*partition.recordIndex, *sectors};
    visitChosenRecords(*partition.recordIndex, protectIndexedRecord, &protection);
  }
  if (!whole) {
    destroySkipIndex(sectors);
    return;
  }
  partition.mftSectors = sectors;
}

// The live MFT first: its records name every live file, and so every run
// of content, before any data cluster is tested. Each extent counts as
// covered once it has been scanned (so extents of a damaged map that
// overlap are not scanned twice), and then the whole range is scanned for
// what lies outside them.
int scanLiveMftFirst(ScanState& scan) {
  Partition& partition = scan.partition;
  for (uint32_t i = 0; i < partition.mftMap.count; ++i) {
    SectorRange range = extentSectors(partition, partition.mftMap.extents[i]);
    if (scanRange(scan, range.first, range.limit) == 0) {
      return 0;
    }
    if (range.first < range.limit) {
      addSkipRange(partition, range.first, range.limit);
    }
  }
  return scanRange(scan, partition.firstSector, partition.endSector);
}

}  // namespace

int scanPartition(Partition& partition, HANDLE drive) {
  WCHAR outputRoot[MAX_PATH];
  DWORD rootLength = GetCurrentDirectoryW(MAX_PATH, outputRoot);
  if (rootLength == 0 || rootLength >= MAX_PATH) {
    // Without the root every record would land wherever the last one left
    // the current directory.
    if (rootLength != 0) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
    }
    return 0;
  }
  if (partition.firstSector >= partition.endSector) {
    return 1;
  }
  // Records named by number (parents, attribute lists) are placed through
  // the MFT's own map when record 0 or its mirror still tells it; else a
  // first pass over the range indexes every record by its number (and may
  // find record 0 elsewhere).
  bool mapKnown = partition.mftMap.extents != nullptr || loadMftMap(partition, drive);
  std::unique_ptr<ScanState> scan(new (std::nothrow)
                                      ScanState{partition, drive, outputRoot, {}, {}, {}});
  if (scan == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  uint64_t range = static_cast<uint64_t>(partition.endSector) - partition.firstSector;
  startProgress(scan->progress, range + (mapKnown ? sectorsOfExtents(partition) : range));
  if (!mapKnown) {
    indexRecords(*scan, partition.firstSector, partition.endSector);
    mapKnown = loadMftMap(partition, drive);
    if (mapKnown) {
      scan->progress.total += sectorsOfExtents(partition);
    }
  }
  protectMftSectors(partition);
  int result = mapKnown ? scanLiveMftFirst(*scan)
                        : scanRange(*scan, partition.firstSector, partition.endSector);
  endProgress(scan->progress);
  return result;
}
