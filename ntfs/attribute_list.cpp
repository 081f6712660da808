#include "ntfs/attribute_list.h"

bool ListEntries::nextEntry(ListEntry& entry) {
  if (next >= list.size) {
    return false;
  }
  uint64_t rest = list.size - next;
  uint64_t length = list.le16(next + kEntryLengthOffset);
  if (kEntryFieldsRead > rest || length == 0 || length > rest) {
    next = list.size;
    return false;
  }
  entry.type = list.le32(next + kEntryTypeOffset);
  entry.nameLength = list.le8(next + kEntryNameLengthOffset);
  entry.startingVcn = list.le64(next + kEntryStartingVcnOffset);
  entry.recordNumber = list.le48(next + kEntryRecordNumberOffset);
  ByteView bytes = list.from(next, length);
  uint64_t nameBytes = 2 * static_cast<uint64_t>(entry.nameLength);
  uint32_t nameOffset = bytes.le8(kEntryNameOffsetOffset);
  entry.name = bytes.has(nameOffset, nameBytes) ? bytes.from(nameOffset, nameBytes) : ByteView{};
  entry.sequence = list.le16(next + kEntrySequenceOffset);
  next += length;
  return true;
}
