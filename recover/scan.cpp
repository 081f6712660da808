#include "recover/scan.h"

#include <cstdio>
#include <cstring>

#include "ntfs/mft_map.h"
#include "ntfs/sector_buffer.h"
#include "recover/partition.h"
#include "recover/progress.h"
#include "recover/record_recovery.h"

namespace {

// What every pass of one scan shares.
struct ScanState {
  Partition& partition;
  HANDLE drive;
  const WCHAR* outputRoot;
  ScanProgress progress;
  uint8_t sector[kSectorSize];  // one buffer for every sector read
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
  // the MFT's own map when record 0 still tells it.
  bool mapKnown = partition.mftMap.extents != nullptr || loadMftMap(partition, drive);
  ScanState scan{partition, drive, outputRoot, {}, {}};
  uint64_t range = static_cast<uint64_t>(partition.endSector) - partition.firstSector;
  startProgress(scan.progress, range + (mapKnown ? sectorsOfExtents(partition) : 0));
  int result = mapKnown ? scanLiveMftFirst(scan)
                        : scanRange(scan, partition.firstSector, partition.endSector);
  endProgress(scan.progress);
  return result;
}
