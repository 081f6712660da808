#include "ntfs/mft_record.h"

#include <cstring>

#include "ntfs/error_codes.h"
#include "ntfs/volume.h"

MftRecord::MftRecord(Volume& owner) : volume(owner) {}

bool MftRecord::loadRecord(uint64_t recordSector, HANDLE drive) {
  // A cluster of one sector would hold only half of a 1024-byte record.
  if (data == nullptr) {
    uint32_t sectors = volume.clusterSectors;
    if (!allocateSectors(sectors > kRecordSectors ? sectors : kRecordSectors)) {
      return false;
    }
  }
  if (!readAt(volume, recordSector, drive) && !readRecordAlone(recordSector, drive)) {
    return false;
  }
  if (view().le32(kRecordSignatureOffset) == kRecordSignature && applyFixups(data, size)) {
    sector = recordSector;
    return true;
  }
  release();
  SetLastError(ERROR_NTFS_INVALID);
  return false;
}

bool MftRecord::readRecordAlone(uint64_t recordSector, HANDLE drive) {
  // A sector that can't be read elsewhere in the record's cluster costs the
  // record nothing: its own two sectors are read alone, the rest of the
  // buffer left as zeros.
  DWORD reason = GetLastError();
  uint32_t sectors = volume.clusterSectors;
  if (sectors <= kRecordSectors || !allocateSectors(sectors)) {
    SetLastError(reason);
    return false;
  }
  memset(data, 0, size);
  DWORD got = 0;
  if (!seekDrive(drive, recordSector * kSectorSize) ||
      !readDrive(drive, data, kRecordSectors * kSectorSize, &got)) {
    release();
    return false;
  }
  if (got != kRecordSectors * kSectorSize) {
    release();
    SetLastError(ERROR_SECTOR_NOT_FOUND);
    return false;
  }
  return true;
}

bool applyFixups(uint8_t* buffer, uint32_t size) {
  ByteView record{buffer, size};
  uint32_t count = record.le16(kUpdateSequenceCountOffset);
  uint32_t array = record.le16(kUpdateSequenceOffsetOffset);
  if (count == 0 || !record.has(kUpdateSequenceCountOffset, 2)) {
    return false;
  }
  uint32_t strides = count - 1;
  if (strides > size / kSectorSize) {
    strides = size / kSectorSize;
  }
  // The sequence number and one word for every stride restored.
  if (!record.has(array, 2 * static_cast<uint64_t>(strides + 1))) {
    return false;
  }
  uint16_t usn = record.le16(array);
  for (uint32_t i = 0; i < strides; ++i) {
    uint64_t last = static_cast<uint64_t>(i) * kSectorSize + kSectorSize - 2;
    if (record.le16(last) != usn) {
      return false;
    }
    storeLe16(buffer, size, last, record.le16(array + 2 + 2 * static_cast<uint64_t>(i)));
  }
  return true;
}
