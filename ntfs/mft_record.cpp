#include "ntfs/mft_record.h"

#include "front/error_text.h"
#include "ntfs/record_places.h"
#include "ntfs/shared_block.h"
#include "recover/partition.h"

MftRecord::MftRecord(Partition& owner)
    : partition(reinterpret_cast<Partition*>(blockAddRef(reinterpret_cast<uint8_t*>(&owner)))) {}

MftRecord::~MftRecord() {
  // The partition goes first; ~SectorBuffer then drops the record buffer.
  blockRelease(reinterpret_cast<uint8_t*>(partition));
  partition = nullptr;
}

bool MftRecord::loadRecord(uint64_t recordSector, HANDLE drive) {
  // A cluster of one sector would hold only half of a 1024-byte record.
  if (data == nullptr) {
    uint32_t sectors = partition->clusterSectors;
    if (!allocateSectors(sectors > kRecordSectors ? sectors : kRecordSectors)) {
      return false;
    }
  }
  if (!readAt(*partition, recordSector, drive)) {
    return false;
  }
  if (view().le32(kRecordSignatureOffset) == kRecordSignature && applyFixups(data, size)) {
    sector = recordSector;
    learnRecordPlace(*partition, *this);
    return true;
  }
  release();
  SetLastError(ERROR_NTFS_INVALID);
  return false;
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
