#include "ntfs/record_places.h"

#include "ntfs/mft_map.h"
#include "ntfs/mft_record.h"
#include "ntfs/record_index.h"
#include "ntfs/volume.h"

namespace {

// The header of an NTFS 3.1 record: the update sequence array from 0x30
// on, the record's own number before it.
constexpr uint32_t kRecordNumberOffset = 0x2C;  // u32
constexpr uint32_t kNewLayoutArrayOffset = 0x30;

}  // namespace

bool headerRecordNumber(const MftRecord& record, uint64_t& number) {
  ByteView bytes = record.view();
  if (bytes.le16(kUpdateSequenceOffsetOffset) < kNewLayoutArrayOffset ||
      !bytes.has(kRecordNumberOffset, 4)) {
    return false;
  }
  number = bytes.le32(kRecordNumberOffset);
  return true;
}

uint64_t placeRecord(const Volume& volume, uint64_t number, uint16_t sequence) {
  uint64_t sector = 0;
  if (mappedRecordSector(volume, number, sector)) {
    return sector;
  }
  if (volume.recordIndex != nullptr) {
    IndexedRecord chosen{};
    if (chooseIndexedRecord(*volume.recordIndex, number, sequence, chosen)) {
      return indexedSector(chosen);
    }
  }
  return recordSector(volume, number);
}
