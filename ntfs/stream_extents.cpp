#include "ntfs/stream_extents.h"

#include <memory>

#include "ntfs/attribute.h"
#include "ntfs/mft_record.h"
#include "ntfs/record_places.h"
#include "ntfs/run_list.h"

namespace {

// Non-resident attribute header: the range of virtual clusters it maps.
constexpr uint32_t kStartingVcnOffset = 0x10;  // u64
constexpr uint32_t kLastVcnOffset = 0x18;      // u64

// Attribute list entry fields.
constexpr uint32_t kEntryTypeOffset = 0x00;          // u32
constexpr uint32_t kEntryLengthOffset = 0x04;        // u16
constexpr uint32_t kEntryNameLengthOffset = 0x06;    // u8
constexpr uint32_t kEntryStartingVcnOffset = 0x08;   // u64
constexpr uint32_t kEntryRecordNumberOffset = 0x10;  // 48 bits
constexpr uint32_t kEntryFieldsRead = 0x16;

bool isUnnamedNonResident(ByteView header) {
  return header.has(0, kRunListOffsetOffset + 2) && header.le8(kAttributeNonResidentOffset) != 0 &&
         header.le8(kAttributeNameLengthOffset) == 0;
}

// The unnamed non-resident $DATA of `record` that starts at `vcn`.
std::unique_ptr<AttributeCursor> extentAt(const MftRecord& record, uint64_t vcn) {
  std::unique_ptr<AttributeCursor> data = findAttribute(record, kAttributeData, nullptr);
  if (data == nullptr) {
    return nullptr;
  }
  do {
    ByteView header = data->header();
    if (isUnnamedNonResident(header) && header.has(kLastVcnOffset, 8) &&
        header.le64(kStartingVcnOffset) == vcn) {
      return data;
    }
  } while (data->nextAttribute(kAttributeData));
  return nullptr;
}

}  // namespace

void appendStreamExtents(const MftRecord& base, const AttributeCursor& first, HANDLE drive,
                         RunReader& runs) {
  ByteView firstHeader = first.header();
  if (!isUnnamedNonResident(firstHeader) || !firstHeader.has(kLastVcnOffset, 8) ||
      firstHeader.le64(kStartingVcnOffset) != 0) {
    return;
  }
  uint64_t lastVcn = firstHeader.le64(kLastVcnOffset);
  ByteView buffer = base.view();
  uint32_t list = findInRecord(buffer, kAttributeList);
  if (list == 0 || buffer.le8(list + kAttributeNonResidentOffset) != 0 ||
      !buffer.has(list + kResidentValueOffsetOffset, 2)) {
    return;
  }
  uint64_t listEnd = static_cast<uint64_t>(list) + buffer.le32(list + kAttributeLengthOffset);
  listEnd = listEnd < buffer.size ? listEnd : buffer.size;
  uint64_t entry = static_cast<uint64_t>(list) + buffer.le16(list + kResidentValueOffsetOffset);
  // Every pass moves on by an entry length of at least 1 within the list.
  while (entry < listEnd && lastVcn != UINT64_MAX) {
    uint64_t entryLength = buffer.le16(entry + kEntryLengthOffset);
    if (kEntryFieldsRead > listEnd - entry || entryLength == 0 || entryLength > listEnd - entry) {
      return;
    }
    uint64_t vcn = buffer.le64(entry + kEntryStartingVcnOffset);
    if (buffer.le32(entry + kEntryTypeOffset) == kAttributeData &&
        buffer.le8(entry + kEntryNameLengthOffset) == 0 && vcn > lastVcn) {
      if (vcn != lastVcn + 1) {
        return;  // a gap: the extent that would join on is missing
      }
      uint64_t number = buffer.le48(entry + kEntryRecordNumberOffset);
      MftRecord holder(base.volume);
      if (!holder.loadRecord(placeRecord(base.volume, number, drive), drive)) {
        return;
      }
      std::unique_ptr<AttributeCursor> extent = extentAt(holder, vcn);
      if (extent == nullptr) {
        return;
      }
      uint64_t extentLast = extent->header().le64(kLastVcnOffset);
      if (extentLast < vcn || !runs.appendSegment(*extent)) {
        return;
      }
      lastVcn = extentLast;
    }
    entry += entryLength;
  }
}
