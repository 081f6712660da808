#include "ntfs/mft_map.h"

#include <cstdlib>

#include "ntfs/attribute.h"
#include "ntfs/error_codes.h"
#include "ntfs/file_name.h"
#include "ntfs/mft_record.h"
#include "ntfs/run_list.h"
#include "ntfs/volume.h"

namespace {

// A run list inside one 1024-byte record holds fewer runs than this (every
// run takes two bytes at least); a longer one runs on into bytes that are
// not its own and is cut here.
constexpr uint32_t kMaxMftExtents = 512;

// True when the name `value` holds, up to its first unit 0, is "$MFT".
bool isMftName(ByteView value) {
  static const uint16_t kMftName[] = {'$', 'M', 'F', 'T'};
  uint32_t length = value.le8(kNameLengthOffset);
  uint32_t units = 0;
  while (units < length && value.le16(kNameTextOffset + 2 * units) != 0) {
    ++units;
  }
  if (units != 4) {
    return false;
  }
  for (uint32_t i = 0; i < units; ++i) {
    if (value.le16(kNameTextOffset + 2 * i) != kMftName[i]) {
      return false;
    }
  }
  return true;
}

// True when the name the record recovery would choose for the record is
// "$MFT". Names whose value does not hold them whole are passed over.
bool choosesMftName(const MftRecord& record, HANDLE drive) {
  std::unique_ptr<AttributeCursor> name = findAttribute(record, kAttributeFileName, drive);
  if (!name) {
    return false;
  }
  uint8_t nameSpace = 0;
  bool isMft = false;
  do {
    ByteView value;
    if (!name->residentValue(value) || !holdsWholeName(value)) {
      continue;
    }
    uint8_t candidate = value.le8(kNameSpaceOffset);
    if (preferName(nameSpace, candidate)) {
      nameSpace = candidate;
      isMft = isMftName(value);
    }
  } while (name->nextAttribute(kAttributeFileName));
  return isMft;
}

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
  const MftMap& map = volume.mftMap;
  if (map.extents == nullptr || clusterSectors == 0 || recordNumber > UINT64_MAX / kRecordSectors) {
    return false;
  }
  uint64_t mftSector = recordNumber * kRecordSectors;
  uint64_t vcn = mftSector / clusterSectors;
  for (uint32_t i = 0; i < map.count; ++i) {
    const MftExtent& extent = map.extents[i];
    if (vcn >= extent.firstVcn && vcn - extent.firstVcn < extent.clusters) {
      uint64_t lcn = extent.lcn + (vcn - extent.firstVcn);
      sector = clusterSector(volume, lcn) + mftSector % clusterSectors;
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
  return static_cast<uint64_t>(volume.firstSector) + volume.mftOffset +
         kRecordSectors * recordNumber;
}

bool takeMftMap(Volume& volume, const MftRecord& mftRecord) {
  std::unique_ptr<AttributeCursor> stream = findUnnamedStream(mftRecord);
  if (!stream) {
    SetLastError(ERROR_NTFS_INVALID);
    return false;
  }
  std::unique_ptr<RunReader> runs = createRunReader(*stream);
  MftExtent* extents = static_cast<MftExtent*>(malloc(kMaxMftExtents * sizeof(MftExtent)));
  if (!runs || extents == nullptr) {
    free(extents);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  uint32_t count = 0;
  uint64_t vcn = stream->header().le64(kStartingVcnOffset);
  for (bool more = runs->firstRun(); more && count < kMaxMftExtents; more = runs->nextRun()) {
    if (runs->runLength > UINT64_MAX - vcn) {
      break;  // no file has that many clusters
    }
    if (!runs->sparse && runs->runLength != 0) {
      extents[count++] = MftExtent{vcn, runs->lcn, runs->runLength};
    }
    vcn += runs->runLength;
  }
  if (count == 0) {
    free(extents);
    SetLastError(ERROR_NTFS_INVALID);
    return false;
  }
  void* fitted = realloc(extents, count * sizeof(MftExtent));
  if (fitted != nullptr) {
    extents = static_cast<MftExtent*>(fitted);
  }
  releaseMftMap(volume.mftMap);
  volume.mftMap.extents = extents;
  volume.mftMap.count = count;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool loadMftMap(Volume& volume, HANDLE drive) {
  MftRecord record(volume);
  if (!record.loadRecord(static_cast<uint64_t>(volume.firstSector) + volume.mftOffset, drive)) {
    return false;
  }
  if (!choosesMftName(record, drive)) {
    SetLastError(ERROR_NTFS_INVALID);
    return false;
  }
  return takeMftMap(volume, record);
}

void releaseMftMap(MftMap& map) {
  free(map.extents);
  map.extents = nullptr;
  map.count = 0;
}
