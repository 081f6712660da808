#include "recover/scan.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ntfs/mft_map.h"
#include "ntfs/mft_record.h"
#include "ntfs/record_index.h"
#include "ntfs/sector_buffer.h"
#include "ntfs/volume_bitmap.h"
#include "recover/bad_sectors.h"
#include "recover/directory_times.h"
#include "recover/file_sectors.h"
#include "recover/live_clusters.h"
#include "recover/log.h"
#include "recover/output_tree.h"
#include "recover/partition.h"
#include "recover/progress.h"
#include "recover/record_recovery.h"
#include "recover/run_control.h"
#include "recover/run_counts.h"
#include "recover/skip_index.h"

namespace {

// Sectors of the read cache's window (64 KiB): where a window can't be
// read, its sectors are read one at a time up to its end.
constexpr uint64_t kWindowSectors = 128;

// What every pass of one scan shares.
struct ScanState {
  Partition& partition;
  HANDLE drive;
  OutputTree& tree;
  OutputTree* deletedTree;  // the tree under [deleted], for the pass over deleted records
  ScanProgress progress;
  uint8_t sector[kSectorSize];      // one buffer for every sector read alone
  uint8_t record[kMaxRecordBytes];  // a record read whole by the first pass
  uint64_t singleUntil;             // sectors before this one are read one at a time
  uint64_t lastPassFirst;           // where the pass over the whole range begins
  bool lastPass;          // that pass is running (the MFT's own one, or the first pass, is done)
  LiveClusters* deleted;  // the pass for deleted records; null for the live tree
  bool allSectors;        // the skipped ranges are not stepped over
  // The sectors of the range that begin with "FILE", when the first pass
  // read every sector of it: the passes then go from one to the next
  // instead of reading the range again. Null: they read it.
  FileSectors* fileSectors;
  bool writeFailed;  // a file's writes, kept for later, failed: the run stopped for it
  // The list that a reading scan notes its "FILE" sectors in, for the pass
  // over deleted records to go from one to the next; null: none. Dropped
  // (destroyed, its owner's pointer nulled) when a sector can't be noted.
  FileSectors** noting;
  // The "FILE" sectors the live pass read in the MFT's extents and in the
  // range, when the map was known from the start: the pass over deleted
  // records goes from one to the next instead of reading them again. Null:
  // it reads them.
  FileSectors* deletedExtents;
  FileSectors* deletedRange;
};

// Ends the scan early at `sector`: 0, with kRunInterrupted or the reason a
// record left, and the sector where a run that goes on starts again. Only
// the pass over the whole range moves that point; during the MFT's own
// pass it stays where that pass over the range begins.
int endEarly(ScanState& scan, uint64_t sector) {
  scan.partition.resumeSector = scan.lastPass ? sector : scan.lastPassFirst;
  return 0;
}

// Ends the scan for the file whose writes, kept for later (write-behind),
// failed after its line was logged: 0 with the reason, the file counted as
// given up, and a run that goes on starts again at its record (`failedTag`).
int endAtFailedWrite(ScanState& scan, uint64_t failedTag) {
  DWORD reason = GetLastError();
  if (!scan.writeFailed) {
    scan.writeFailed = true;
    RunCounts& counts = runCounts();
    if (counts.files > 0) {
      --counts.files;
    }
    ++counts.givenUp;
  }
  SetLastError(reason);
  return endEarly(scan, failedTag);
}

// Reads the 512 bytes of absolute `sector` into `buffer` past the cache. A
// read that ends early leaves zeros behind the bytes it delivered, so
// nothing of an earlier sector is tested again.
bool readSector(HANDLE drive, uint64_t sector, uint8_t* buffer) {
  DWORD countRead = 0;
  if (!readDriveUncached(drive, sector * kSectorSize, buffer, kSectorSize, &countRead)) {
    return false;
  }
  if (countRead < kSectorSize) {
    memset(buffer + countRead, 0, kSectorSize - countRead);
  }
  return true;
}

// The sectors from `sector` on, in place in the read cache or, where its
// window can't be read (once more after a failure), one sector read alone:
// the way both passes read the range. Null when that sector can't be read
// either; the reason is then in the last-error value, and the caller
// crosses the stretch with crossUnreadable.
const uint8_t* viewSectors(ScanState& scan, uint64_t sector, DWORD& available) {
  if (sector >= scan.singleUntil) {
    uint64_t offset = sector * kSectorSize;
    const uint8_t* bytes = viewDrive(scan.drive, offset, kSectorSize, &available);
    if (bytes == nullptr) {
      bytes = viewDrive(scan.drive, offset, kSectorSize, &available);
    }
    if (bytes != nullptr) {
      return bytes;
    }
    scan.singleUntil = (sector / kWindowSectors + 1) * kWindowSectors;
  }
  if (!readSector(scan.drive, sector, scan.sector)) {
    return nullptr;
  }
  available = kSectorSize;
  return scan.sector;
}

bool beginsWithFile(const uint8_t* sector) {
  return sector[0] == 'F' && sector[1] == 'I' && sector[2] == 'L' && sector[3] == 'E';
}

// Tests every sector of [first, limit) in ascending order, stepping over
// the skipped ranges, and recovers each that begins with "FILE". 1 at the
// limit, 0 on a failure with its reason in the last-error value.
int scanRange(ScanState& scan, uint64_t first, uint64_t limit) {
  uint64_t sector = first;
  uint64_t coverTest = scan.allSectors ? UINT64_MAX : sector;  // no stored range begins before
  while (sector < limit) {
    if (stopRequested()) {
      SetLastError(kRunInterrupted);
      return endEarly(scan, sector);
    }
    if (sector >= coverTest) {
      uint64_t before = sector;
      skipCoveredRanges(scan.partition, sector);
      runCounts().sectorsStepped += (sector < limit ? sector : limit) - before;
      advanceProgress(scan.progress, (sector < limit ? sector : limit) - before);
      if (sector >= limit) {
        break;
      }
      coverTest = nextCoverTest(scan.partition, sector);
      expectDriveReads(scan.drive, (coverTest < limit ? coverTest : limit) * kSectorSize);
    }
    // The sectors up to the next cover test are tested in place in the read
    // cache, as many as its window holds; one at a time where it can't.
    // Where the first pass noted every sector that begins with "FILE", the
    // next of them is the next to stop at.
    uint64_t stretch = (coverTest < limit ? coverTest : limit) - sector;
    uint64_t inView = stretch;
    uint64_t tested = 0;
    if (scan.fileSectors != nullptr) {
      uint64_t next = nextFileSector(*scan.fileSectors, sector);
      tested = next - sector < stretch ? next - sector : stretch;
    } else {
      DWORD available = 0;
      const uint8_t* bytes = viewSectors(scan, sector, available);
      if (bytes == nullptr) {
        // Passed over, counted and logged: the scan goes on behind it.
        uint64_t resume = crossUnreadable(scan.partition.badSectors, scan.drive, sector,
                                          sector + stretch, GetLastError());
        advanceProgress(scan.progress, resume - sector);
        sector = resume;
        continue;
      }
      inView = available / kSectorSize;
      inView = inView < stretch ? inView : stretch;
      while (tested < inView && !beginsWithFile(bytes + tested * kSectorSize)) {
        ++tested;
      }
      if (tested < inView && scan.noting != nullptr &&
          !noteFileSector(**scan.noting, sector + tested)) {
        destroyFileSectors(*scan.noting);
        *scan.noting = nullptr;
        scan.noting = nullptr;
      }
    }
    sector += tested;
    runCounts().sectorsScanned += tested;
    advanceProgress(scan.progress, tested);
    if (tested == inView) {
      continue;
    }
    ++scan.progress.records;
    ++runCounts().records;
    ++runCounts().sectorsScanned;
    endProgress(scan.progress);
    printUnreadableStretches(scan.partition.badSectors);
    // A deleted record's line, when it has one, is ended by its recovery.
    tagOutputFiles(sector);
    int goOn = scan.deleted != nullptr
                   ? recoverDeletedRecord(scan.partition, sector, scan.drive, *scan.deleted,
                                          *scan.deletedTree)
                   : recoverRecord(scan.partition, sector, scan.drive, scan.tree);
    DWORD reason = GetLastError();
    if (scan.deleted == nullptr) {
      endLogLine();
    }
    // What the record's content could not read is logged behind its line.
    printUnreadableStretches(scan.partition.badSectors);
    flushLog();
    uint64_t failedTag = 0;
    if (!writeBehindSucceeded(&failedTag)) {
      return endAtFailedWrite(scan, failedTag);
    }
    if (goOn == 0) {
      // Stopped inside the record: a run that goes on does it again.
      SetLastError(reason);
      return endEarly(scan, sector);
    }
    if (!scan.allSectors) {
      coverTest = sector + 1;  // the record's content may now be stored
    }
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
// found wherever the MFT grew to. Sectors that can't be read are crossed as
// the scan crosses them (recover/bad_sectors.h), counted and logged once:
// the scan that follows steps over the stretches already known without
// reading them again. Without memory for the index the partition gets none.
// False, and no index, when the run is to end (recover/run_control.h).
bool indexRecords(ScanState& scan, uint64_t first, uint64_t limit) {
  Partition& partition = scan.partition;
  RecordIndex* index = createRecordIndex();
  FileSectors* fileSectors = createFileSectors();
  uint64_t unreadableBefore = unreadableSectorCount(partition.badSectors);
  // The pass reads the range in turn: from the stream window, 1 MiB a read,
  // leaving the record windows to the scan after it.
  expectDriveReads(scan.drive, limit * kSectorSize);
  uint64_t sector = first;
  while (sector < limit && index != nullptr) {
    if (stopRequested()) {
      destroyRecordIndex(index);
      destroyFileSectors(fileSectors);
      return false;
    }
    DWORD available = 0;
    const uint8_t* bytes = viewSectors(scan, sector, available);
    if (bytes == nullptr) {
      // Past the drive's end nothing more is there: a range that goes on
      // beyond it (up to byte 2^63) is not crossed step by step.
      if (GetLastError() == ERROR_SECTOR_NOT_FOUND) {
        break;
      }
      uint64_t resume =
          crossUnreadable(partition.badSectors, scan.drive, sector, limit, GetLastError());
      advanceProgress(scan.progress, resume - sector);
      sector = resume;
      continue;
    }
    uint64_t held = available / kSectorSize;
    uint64_t inView = held < limit - sector ? held : limit - sector;
    for (uint64_t i = 0; i < inView && index != nullptr; ++i) {
      const uint8_t* at = bytes + i * kSectorSize;
      if (!beginsWithFile(at)) {
        continue;
      }
      if (fileSectors != nullptr && !noteFileSector(*fileSectors, sector + i)) {
        destroyFileSectors(fileSectors);
        fileSectors = nullptr;
      }
      // As large as the volume's records; while the volume has not said,
      // as the record's own header says.
      uint32_t recordBytes = partition.recordBytes;
      uint32_t ownBytes = ByteView{at, kSectorSize}.le32(kAllocatedRecordSizeOffset);
      if (recordBytes == 0) {
        recordBytes = isRecordSize(ownBytes) ? ownBytes : kDefaultRecordBytes;
      }
      uint32_t recordSectors = recordBytes / kSectorSize;
      uint64_t recordHeld = held - i;
      const uint8_t* record = at;
      if (recordHeld < recordSectors) {
        record = readForIndex(scan.drive, sector + i, recordSectors, scan.record, &recordHeld);
        if (record == nullptr) {
          inView = i + 1;
          break;
        }
        // The window the cache had may be gone: the rest of this one is
        // read again from the next sector on.
        inView = i + 1;
      }
      bool indexed = false;
      if (!indexRecordBytes(*index, record, recordBytes, sector + i, &indexed)) {
        destroyRecordIndex(index);
        index = nullptr;
      } else if (indexed && partition.recordBytes == 0 && ownBytes == recordBytes) {
        partition.recordBytes = recordBytes;  // the first record to say it, whole
      }
    }
    sector += inView;
    advanceProgress(scan.progress, inView);
  }
  if (index != nullptr && !finishRecordIndex(*index)) {
    destroyRecordIndex(index);
    index = nullptr;
  }
  partition.recordIndex = index;
  // The sectors that begin with "FILE" stand for the range only when every
  // sector of it was read: a stretch that could not be, or the drive's end
  // before the range's, is met again by reading, as the scan meets it.
  if (sector < limit || unreadableSectorCount(partition.badSectors) != unreadableBefore) {
    destroyFileSectors(fileSectors);
    fileSectors = nullptr;
  }
  scan.fileSectors = fileSectors;
  SetLastError(ERROR_SUCCESS);
  return true;
}

// Records of the MFT itself come in stretches: it grows by several records
// at a time, formatted one after the other. A lone valid record is more
// likely a copy inside a file's content (which must stay skipped) than the
// MFT.
constexpr uint32_t kShortestMftStretch = 4;

struct Protection {
  const RecordIndex& index;
  SkipIndex& sectors;
  uint32_t recordSectors;
  bool whole;  // every record so far went into `sectors`
};

void protectIndexedRecord(void* context, const IndexedRecord& record) {
  Protection& protection = *static_cast<Protection*>(context);
  if (indexedStretchLength(protection.index, record) >= kShortestMftStretch) {
    uint64_t sector = indexedSector(record);
    protection.whole = protection.whole && addToSkipIndex(protection.sectors, sector,
                                                          sector + protection.recordSectors);
  }
}

// The part of the MFT extent `extent` inside [first, limit), in sectors;
// empty when it lies outside.
SectorRange extentSectors(const Partition& partition, const MftExtent& extent) {
  uint64_t base = partition.firstSector;
  // A sum that would pass the limit stops there, where nothing is read.
  uint64_t start = clusterSector(partition, extent.lcn);
  uint64_t end = extent.clusters <= UINT64_MAX - extent.lcn
                     ? clusterSector(partition, extent.lcn + extent.clusters)
                     : kSectorLimit;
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
    Protection protection{*partition.recordIndex, *sectors, recordSectorsOf(partition), true};
    visitChosenRecords(*partition.recordIndex, protectIndexedRecord, &protection);
    whole = protection.whole;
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
//
// With `noteForDeleted` the "FILE" sectors it reads are noted for the pass
// over deleted records, which reads the same sectors: the extents' list
// where they lie in ascending order and this pass stepped over none of
// their sectors, the range's where this pass scans all of it (no --from);
// neither where a sector could not be read.
int scanLiveMftFirst(ScanState& scan, bool noteForDeleted) {
  Partition& partition = scan.partition;
  uint64_t unreadableBefore = unreadableSectorCount(partition.badSectors);
  bool ascending = true;
  uint64_t end = 0;
  for (uint32_t i = 0; i < partition.mftMap.count; ++i) {
    SectorRange range = extentSectors(partition, partition.mftMap.extents[i]);
    if (range.first < range.limit) {
      ascending = ascending && range.first >= end;
      end = range.limit;
    }
  }
  if (noteForDeleted && ascending) {
    scan.deletedExtents = createFileSectors();
    scan.noting = scan.deletedExtents != nullptr ? &scan.deletedExtents : nullptr;
  }
  uint64_t steppedBefore = runCounts().sectorsStepped;
  for (uint32_t i = 0; i < partition.mftMap.count; ++i) {
    SectorRange range = extentSectors(partition, partition.mftMap.extents[i]);
    if (scanRange(scan, range.first, range.limit) == 0) {
      scan.noting = nullptr;
      return 0;
    }
    if (range.first < range.limit) {
      addSkipRange(partition, range.first, range.limit);
    }
  }
  scan.noting = nullptr;
  if (runCounts().sectorsStepped != steppedBefore) {
    destroyFileSectors(scan.deletedExtents);
    scan.deletedExtents = nullptr;
  }
  scan.lastPass = true;
  if (noteForDeleted && scan.lastPassFirst == partition.firstSector) {
    scan.deletedRange = createFileSectors();
    scan.noting = scan.deletedRange != nullptr ? &scan.deletedRange : nullptr;
  }
  int result = scanRange(scan, scan.lastPassFirst, partition.endSector);
  scan.noting = nullptr;
  if (unreadableSectorCount(partition.badSectors) != unreadableBefore) {
    destroyFileSectors(scan.deletedExtents);
    destroyFileSectors(scan.deletedRange);
    scan.deletedExtents = nullptr;
    scan.deletedRange = nullptr;
  }
  return result;
}

// The records not in use, after the live tree: the MFT's extents first,
// whole (the live pass counted them as covered), then the rest of the range
// as the live pass left it, stepping over the live files' content. Their
// content is checked against $Bitmap and the live runs; they add no range.
int scanDeletedRecords(ScanState& scan) {
  Partition& partition = scan.partition;
  partition.inDeletedPass = true;
  uint64_t total = 0;
  for (uint32_t i = 0; i < partition.mftMap.count; ++i) {
    SectorRange range = extentSectors(partition, partition.mftMap.extents[i]);
    total += range.limit - range.first;
  }
  scan.progress.total += total + (partition.endSector - partition.firstSector);
  LiveClusters live{partition, loadVolumeBitmap(partition, scan.drive), scan.drive};
  scan.deleted = &live;
  int result = 1;
  scan.allSectors = true;
  // The first pass's list, when there was one, tells every sector; else
  // what the live pass noted, where it did.
  FileSectors* firstPass = scan.fileSectors;
  if (firstPass == nullptr) {
    scan.fileSectors = scan.deletedExtents;
  }
  for (uint32_t i = 0; i < partition.mftMap.count && result != 0; ++i) {
    SectorRange range = extentSectors(partition, partition.mftMap.extents[i]);
    result = scanRange(scan, range.first, range.limit);
  }
  scan.allSectors = false;
  if (firstPass == nullptr) {
    scan.fileSectors = scan.deletedRange;
  }
  if (result != 0) {
    result = scanRange(scan, partition.firstSector, partition.endSector);
  }
  scan.fileSectors = firstPass;
  scan.deleted = nullptr;
  destroyVolumeBitmap(live.bitmap);
  return result;
}

// One pass over `tree`: the live records (the MFT first when its map is
// known, else the range from `from`), or the deleted ones. The times of the
// directories it places are set once it has ended, however it ended, but
// for a second interruption (the run is to end at once). The live pass
// writes nothing into the deleted tree nor the deleted pass into the live
// one: each tree's times are set after its own pass, and the bound on the
// times kept holds for one pass at a time.
int passWithDirectoryTimes(ScanState& scan, OutputTree& tree, bool deletedPass, bool mapKnown,
                           uint64_t from) {
  std::unique_ptr<DirectoryTimeList> times(new (std::nothrow) DirectoryTimeList);
  scan.partition.directoryTimes = times.get();
  int result = deletedPass ? scanDeletedRecords(scan)
               : mapKnown  ? scanLiveMftFirst(
                                 scan, scan.partition.recoverDeleted && scan.fileSectors == nullptr)
                          : scanRange(scan, from, scan.partition.endSector);
  scan.partition.directoryTimes = nullptr;
  // Every file of the pass written before the directories get their times;
  // a write that failed there ends the run at its file, unless the run
  // ended before that file already.
  DWORD reason = GetLastError();
  uint64_t failedTag = 0;
  if (!finishWriteBehind(&failedTag) &&
      (result != 0 || scan.writeFailed || failedTag < scan.partition.resumeSector)) {
    result = endAtFailedWrite(scan, failedTag);
    reason = GetLastError();
  }
  SetLastError(reason);
  if (times != nullptr && !stopNowRequested()) {
    setNotedDirectoryTimes(*times, tree);
  }
  return result;
}

}  // namespace

int scanPartition(Partition& partition, HANDLE drive, OutputDirectory* output) {
  if (partition.firstSector >= partition.endSector) {
    return 1;
  }
  std::unique_ptr<OutputTree, void (*)(OutputTree*)> tree(createOutputTree(output),
                                                          destroyOutputTree);
  if (tree == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // Records named by number (parents, attribute lists) are placed through
  // the MFT's own map when record 0 or its mirror still tells it; else a
  // first pass over the range indexes every record by its number (and may
  // find record 0 elsewhere).
  bool mapKnown = partition.mftMap.extents != nullptr || loadMftMap(partition, drive);
  // A run that goes on from --from scans the MFT again (entries already
  // there are passed over, and the content of every live file is known
  // again), then the rest of the range from there. The first pass, when
  // the map must come from it, reads the whole range all the same.
  uint64_t from = partition.resuming && partition.fromSector > partition.firstSector
                      ? partition.fromSector
                      : partition.firstSector;
  // The deleted tree is a tree of its own under the same root: its
  // directories are placed apart from the live ones.
  std::unique_ptr<OutputTree, void (*)(OutputTree*)> deletedTree(
      partition.recoverDeleted ? createOutputTree(output) : nullptr, destroyOutputTree);
  if (partition.recoverDeleted && deletedTree == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  std::unique_ptr<ScanState> scan(new (std::nothrow) ScanState{partition,
                                                               drive,
                                                               *tree,
                                                               deletedTree.get(),
                                                               {},
                                                               {},
                                                               {},
                                                               0,
                                                               from,
                                                               false,
                                                               nullptr,
                                                               false,
                                                               nullptr,
                                                               false,
                                                               nullptr,
                                                               nullptr,
                                                               nullptr});
  if (scan == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  uint64_t range = partition.endSector > from ? partition.endSector - from : 0;
  uint64_t whole = partition.endSector - partition.firstSector;
  startProgress(scan->progress, range + (mapKnown ? sectorsOfExtents(partition) : whole));
  std::unique_ptr<FileSectors, void (*)(FileSectors*)> fileSectors(nullptr, destroyFileSectors);
  if (!mapKnown) {
    // The first pass only reads: the disk is read ahead of it, several reads at
    // once (the scans after it write files in between, and gain nothing).
    readViewsAhead(drive, true);
    bool indexed = indexRecords(*scan, partition.firstSector, partition.endSector);
    readViewsAhead(drive, false);
    fileSectors.reset(scan->fileSectors);
    // What that pass could not read is logged where the scan meets it.
    holdUnreadableStretches(partition.badSectors);
    if (!indexed) {
      endProgress(scan->progress);
      releaseHeldStretches(partition.badSectors);
      printUnreadableStretches(partition.badSectors);
      flushLog();
      SetLastError(kRunInterrupted);
      return endEarly(*scan, from);
    }
    mapKnown = loadMftMap(partition, drive);
    if (mapKnown) {
      scan->progress.total += sectorsOfExtents(partition);
    }
  }
  protectMftSectors(partition);
  scan->lastPass = !mapKnown;
  // Small files are written by threads of their own while the passes that
  // make them run, the log kept in the scan's order; each pass waits for
  // them at its end.
  startWriteBehind();
  int result = passWithDirectoryTimes(*scan, *tree, false, mapKnown, from);
  if (result == 1 && partition.recoverDeleted) {
    result = passWithDirectoryTimes(*scan, *deletedTree, true, mapKnown, from);
  }
  stopWriteBehind();
  endProgress(scan->progress);
  releaseHeldStretches(partition.badSectors);
  printUnreadableStretches(partition.badSectors);
  destroyFileSectors(scan->deletedExtents);
  destroyFileSectors(scan->deletedRange);
  return result;
}
