#include "ntfs/mft_map.h"

#include <cstdlib>
#include <vector>

#include "ntfs/attribute.h"
#include "ntfs/error_codes.h"
#include "ntfs/mft_record.h"
#include "ntfs/record_index.h"
#include "ntfs/record_places.h"
#include "ntfs/run_list.h"
#include "ntfs/stream_extents.h"
#include "ntfs/volume.h"

namespace {

// How many extents a map may hold: an MFT of 2^32 records in extents of
// one cluster each would need more, no real one does.
constexpr uint32_t kMaxMftExtents = 1u << 16;

// The record's unnamed non-resident $DATA, searched in the record itself.
std::unique_ptr<AttributeCursor> findUnnamedStream(const MftRecord& record) {
  std::unique_ptr<AttributeCursor> data = findAttribute(record, kAttributeData, nullptr);
  if (!data) {
    return nullptr;
  }
  do {
    ByteView header = data->header();
    if (header.le8(kAttributeNonResidentOffset) != 0 && header.has(kAttributeNameLengthOffset, 1) &&
        header.le8(kAttributeNameLengthOffset) == 0) {
      return data;
    }
  } while (data->nextAttribute(kAttributeData));
  return nullptr;
}

}  // namespace

bool mappedRecordSector(const Volume& volume, uint64_t recordNumber, uint64_t& sector) {
  uint64_t clusterSectors = volume.clusterSectors;
  uint64_t recordSectors = recordSectorsOf(volume);
  const MftMap& map = volume.mftMap;
  if (map.extents == nullptr || clusterSectors == 0 || recordNumber > UINT64_MAX / recordSectors) {
    return false;
  }
  uint64_t mftSector = recordNumber * recordSectors;
  uint64_t vcn = mftSector / clusterSectors;
  for (uint32_t i = 0; i < map.count; ++i) {
    const MftExtent& extent = map.extents[i];
    if (vcn >= extent.firstVcn && vcn - extent.firstVcn < extent.clusters) {
      uint64_t lcn = extent.lcn + (vcn - extent.firstVcn);
      uint64_t start = clusterSector(volume, lcn);
      sector = start < kSectorLimit ? start + mftSector % clusterSectors : kSectorLimit;
      return true;
    }
  }
  return false;
}

uint64_t recordSector(const Volume& volume, uint64_t recordNumber) {
  uint64_t sector = 0;
  if (mappedRecordSector(volume, recordNumber, sector)) {
    return sector;
  }
  // Past the limit the sum is the limit, where nothing is read.
  uint64_t recordSectors = recordSectorsOf(volume);
  uint64_t base = volume.firstSector + volume.mftOffset;
  if (base >= kSectorLimit || recordNumber > (kSectorLimit - base) / recordSectors) {
    return kSectorLimit;
  }
  return base + recordSectors * recordNumber;
}

namespace {

// Decodes the runs of the MFT's $DATA, first extent and all, into extents.
// False when none has clusters or memory runs out (the reason set).
bool decodeExtents(RunReader& runs, uint64_t firstVcn, std::vector<MftExtent>& extents) {
  uint64_t vcn = firstVcn;
  try {
    for (bool more = runs.firstRun(); more && extents.size() < kMaxMftExtents;
         more = runs.nextRun()) {
      if (runs.runLength > UINT64_MAX - vcn) {
        break;  // no file has that many clusters
      }
      if (!runs.sparse && runs.runLength != 0) {
        extents.push_back(MftExtent{vcn, runs.lcn, runs.runLength});
      }
      vcn += runs.runLength;
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  if (extents.empty()) {
    SetLastError(ERROR_NTFS_INVALID);
    return false;
  }
  return true;
}

bool storeMap(Volume& volume, const std::vector<MftExtent>& extents) {
  MftExtent* stored = static_cast<MftExtent*>(malloc(extents.size() * sizeof(MftExtent)));
  if (stored == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  for (size_t i = 0; i < extents.size(); ++i) {
    stored[i] = extents[i];
  }
  releaseMftMap(volume.mftMap);
  volume.mftMap.extents = stored;
  volume.mftMap.count = static_cast<uint32_t>(extents.size());
  return true;
}

// The absolute sector of the first cluster of the record's unnamed
// non-resident $DATA; false when it has none or its first run has none.
bool firstDataSector(const Volume& volume, const MftRecord& record, uint64_t& sector) {
  std::unique_ptr<AttributeCursor> stream = findUnnamedStream(record);
  if (!stream || stream->header().le64(kStartingVcnOffset) != 0) {
    return false;
  }
  std::unique_ptr<RunReader> runs = createRunReader(*stream);
  if (!runs || !runs->firstRun() || runs->sparse || runs->runLength == 0) {
    return false;
  }
  sector = clusterSector(volume, runs->lcn);
  return true;
}

// True when the record's header says it is record `number`, or it has the
// older layout, which says nothing.
bool saysNumber(const MftRecord& record, uint64_t number) {
  uint64_t said = 0;
  return !headerRecordNumber(record, said) || said == number;
}

// Record 0 at `sector`, its map taken: when it says it is record 0 and lies
// at the MFT's offset, or says so and its first run starts at its own sector.
bool takeMapOfRecordAt(Volume& volume, uint64_t sector, bool atOffset, HANDLE drive) {
  MftRecord record(volume);
  if (!record.loadRecord(sector, drive)) {
    return false;
  }
  uint64_t first = 0;
  if (!saysNumber(record, 0) ||
      (!atOffset && (!firstDataSector(volume, record, first) || first != sector))) {
    SetLastError(ERROR_NTFS_INVALID);
    return false;
  }
  return takeMftMap(volume, record, drive);
}

// The copy of record 0 in $MFTMirr, whose first cluster record 1 at
// `sector` names, its map taken.
bool takeMapOfMirror(Volume& volume, uint64_t sector, HANDLE drive) {
  MftRecord mirrorRecord(volume);
  if (!mirrorRecord.loadRecord(sector, drive)) {
    return false;
  }
  uint64_t copy = 0;
  if (!saysNumber(mirrorRecord, 1) || !firstDataSector(volume, mirrorRecord, copy)) {
    SetLastError(ERROR_NTFS_INVALID);
    return false;
  }
  MftRecord record(volume);
  if (!record.loadRecord(copy, drive)) {
    return false;
  }
  if (!saysNumber(record, 0)) {
    SetLastError(ERROR_NTFS_INVALID);
    return false;
  }
  return takeMftMap(volume, record, drive);
}

}  // namespace

bool takeMftMap(Volume& volume, const MftRecord& mftRecord, HANDLE drive) {
  std::unique_ptr<AttributeCursor> stream = findUnnamedStream(mftRecord);
  if (!stream) {
    SetLastError(ERROR_NTFS_INVALID);
    return false;
  }
  std::unique_ptr<RunReader> runs = createRunReader(*stream);
  if (!runs) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  uint64_t firstVcn = stream->header().le64(kStartingVcnOffset);
  std::vector<MftExtent> extents;
  if (!decodeExtents(*runs, firstVcn, extents)) {
    return false;
  }
  if (drive != nullptr && firstVcn == 0) {
    // The further extents lie in records that the first extent places: the
    // map so far is in force while they are read.
    MftMap before = volume.mftMap;
    volume.mftMap = MftMap{};
    if (!storeMap(volume, extents)) {
      volume.mftMap = before;
      return false;
    }
    appendStreamExtents(mftRecord, *stream, drive, *runs);
    releaseMftMap(volume.mftMap);
    volume.mftMap = before;
    extents.clear();
    if (!decodeExtents(*runs, firstVcn, extents)) {
      return false;
    }
  }
  if (!storeMap(volume, extents)) {
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool loadMftMap(Volume& volume, HANDLE drive) {
  uint64_t offsetSector = static_cast<uint64_t>(volume.firstSector) + volume.mftOffset;
  if (takeMapOfRecordAt(volume, offsetSector, true, drive)) {
    return true;
  }
  DWORD reason = GetLastError();
  if (takeMapOfMirror(volume, offsetSector + recordSectorsOf(volume), drive)) {
    return true;
  }
  if (volume.recordIndex != nullptr) {
    // Without memory for the list of record 0's copies none is tried.
    std::vector<IndexedRecord> copies;
    indexedRecordsOf(*volume.recordIndex, 0, copies);
    for (const IndexedRecord& copy : copies) {
      if (takeMapOfRecordAt(volume, indexedSector(copy), false, drive)) {
        return true;
      }
    }
    IndexedRecord mirrorRecord{};
    if (chooseIndexedRecord(*volume.recordIndex, 1, 0, mirrorRecord) &&
        takeMapOfMirror(volume, indexedSector(mirrorRecord), drive)) {
      return true;
    }
  }
  SetLastError(reason);
  return false;
}

bool isRecordZero(const Volume& volume, const MftRecord& record) {
  uint64_t number = 0;
  if (headerRecordNumber(record, number)) {
    return number == 0;
  }
  uint64_t place = static_cast<uint64_t>(volume.firstSector) + volume.mftOffset;
  uint64_t mapped = 0;
  return record.sector == place ||
         (mappedRecordSector(volume, 0, mapped) && record.sector == mapped);
}

void releaseMftMap(MftMap& map) {
  free(map.extents);
  map.extents = nullptr;
  map.count = 0;
}
