/*
 * Fetches a record's attribute list and splits it into entries. readAttributeList supplies the
 * value, either as a view into the record's buffer or as a new block filled through the run list,
 * and ListEntries walks that view without copying. The AttributeListValue must therefore outlive
 * the walk and the entry names taken from it.
 */
#include "ntfs/attribute_list.h"

#include <cstring>
#include <memory>

#include "ntfs/attribute.h"
#include "ntfs/mft_record.h"
#include "ntfs/run_list.h"
#include "ntfs/sector_buffer.h"
#include "ntfs/shared_block.h"
#include "ntfs/volume.h"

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
  // The name must lie in its own entry, not merely in the list: an entry of 0x20 bytes with name
  // offset 0x1A has room for 3 units, so 4 leave the name empty.
  ByteView bytes = list.from(next, length);
  uint64_t nameBytes = 2 * static_cast<uint64_t>(entry.nameLength);
  uint32_t nameOffset = bytes.le8(kEntryNameOffsetOffset);
  entry.name = bytes.has(nameOffset, nameBytes) ? bytes.from(nameOffset, nameBytes) : ByteView{};
  entry.sequence = list.le16(next + kEntrySequenceOffset);
  next += length;
  return true;
}

AttributeListValue::~AttributeListValue() { blockRelease(block); }

bool readAttributeList(const MftRecord& record, HANDLE drive, AttributeListValue& list) {
  ByteView buffer = record.view();
  uint32_t position = findInRecord(buffer, kAttributeList);
  if (position == 0) {
    return false;
  }
  ByteView attribute = attributeBytes(buffer, position);
  if (!attribute.has(kAttributeNonResidentOffset, 1)) {
    return false;
  }
  if (attribute.le8(kAttributeNonResidentOffset) == 0) {
    ByteView value;
    if (!residentValueOf(attribute, value)) {
      return false;
    }
    blockRelease(list.block);
    list.block = blockAddRef(record.data);
    list.value = value;
    return true;
  }
  if (drive == nullptr || !attribute.has(kDataSizeOffset, 8)) {
    return false;
  }
  uint64_t size = attribute.le64(kDataSizeOffset);
  // Compared in 64 bits before narrowing; a size of 2^32 + 16 would otherwise shrink to 16.
  uint32_t wanted =
      static_cast<uint32_t>(size < kMaxAttributeListBytes ? size : kMaxAttributeListBytes);
  AttributeCursor cursor(record.data, record.size, position);
  std::unique_ptr<RunReader> runs = createRunReader(cursor);
  uint8_t* block = wanted != 0 ? blockAlloc(wanted) : nullptr;
  SectorBuffer cluster;
  if (runs == nullptr || block == nullptr || !cluster.allocate(record.volume)) {
    blockRelease(block);
    return false;
  }
  uint32_t done = 0;
  // Every run moves the list on by at least one cluster or ends the read.
  for (bool more = runs->firstRun(); more && done < wanted; more = runs->nextRun()) {
    for (uint64_t i = 0; i < runs->runLength && done < wanted; ++i) {
      // The last cluster may be copied in part: 5,000 bytes wanted from 4,096-byte clusters come
      // as 4,096 and 904.
      uint32_t chunk = wanted - done < cluster.size ? wanted - done : cluster.size;
      if (runs->sparse) {
        // Zeros are written, not skipped, so that later runs keep their offsets in the list.
        memset(block + done, 0, chunk);
      } else if (cluster.readAt(record.volume, clusterSector(record.volume, runs->lcn + i),
                                drive)) {
        memcpy(block + done, cluster.data, chunk);
      } else {
        // The break leaves only the inner loop; clearing `more` ends the outer one.
        more = false;
        break;
      }
      done += chunk;
    }
    if (!more) {
      break;
    }
  }
  if (done == 0) {
    blockRelease(block);
    return false;
  }
  // `list` changes only after success, so a failed read leaves its earlier value usable.
  blockRelease(list.block);
  list.block = block;
  list.value = ByteView{block, done};
  return true;
}
