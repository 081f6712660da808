/*
 * Loads one record into its buffer and proves it whole before callers use it. loadRecord may read
 * twice, since the header can give another size than the first read assumed, then applyFixups
 * changes the buffer in place. The volume's record size is shared: the first record to pass while
 * it is unknown sets it for later loads.
 */
#include "ntfs/mft_record.h"

#include "ntfs/error_codes.h"
#include "ntfs/volume.h"

MftRecord::MftRecord(Volume& owner) : volume(owner) {}

namespace {

// Reads `bytes` bytes of the record at absolute `sector` into `buffer`,
// taking a block of that size when it holds another.
bool readRecordBytes(MftRecord& record, uint64_t sector, uint32_t bytes, HANDLE drive) {
  if ((record.data == nullptr || record.size != bytes) &&
      !record.allocateSectors(bytes / kSectorSize)) {
    return false;
  }
  return record.readAt(record.volume, sector, drive);
}

}  // namespace

bool MftRecord::loadRecord(uint64_t recordSector, HANDLE drive) {
  if (!readRecordBytes(*this, recordSector, recordBytesOf(volume), drive)) {
    return false;
  }
  bool hasSignature = view().le32(kRecordSignatureOffset) == kRecordSignature;
  uint32_t allocated = view().le32(kAllocatedRecordSizeOffset);
  bool ownSize = volume.recordBytes == 0 && isRecordSize(allocated);
  // The strides depend on the full size: 4096 bytes with a count of 9, read as 1024, would give
  // strides of 128 and fail.
  if (hasSignature && ownSize && allocated != size &&
      !readRecordBytes(*this, recordSector, allocated, drive)) {
    return false;
  }
  if (hasSignature && applyFixups(data, size)) {
    // Stored only after the fixups hold, so a damaged header cannot set the size for the whole
    // volume.
    if (ownSize) {
      volume.recordBytes = size;
    }
    sector = recordSector;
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
  if (strides == 0) {
    return true;
  }
  uint32_t stride = size / strides;
  if (size % strides != 0 || stride < kMinFixupStride) {
    return false;
  }
  // The sequence number and one word for every stride restored.
  if (!record.has(array, 2 * static_cast<uint64_t>(strides + 1))) {
    return false;
  }
  uint16_t usn = record.le16(array);
  for (uint32_t i = 0; i < strides; ++i) {
    // With 1024 bytes and a count of 3, the strides are 512 and the words at 510 and 1022 are
    // restored.
    uint64_t last = static_cast<uint64_t>(i) * stride + stride - 2;
    if (record.le16(last) != usn) {
      return false;
    }
    storeLe16(buffer, size, last, record.le16(array + 2 + 2 * static_cast<uint64_t>(i)));
  }
  return true;
}
