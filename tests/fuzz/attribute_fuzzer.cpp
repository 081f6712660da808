// The attribute walk, the cursors and the attribute-list lookup on hostile
// bytes.
//
// The input is a loaded record buffer (fixups already applied). The walk
// runs over it for every type in use and must end, moving forward only,
// on attributes that begin inside the buffer; every resident value a
// cursor hands out must lie inside the buffer it holds. The lookup through
// attribute lists then runs twice: with no drive, and with the input as an
// in-memory drive, records of 1024 bytes placed from sector 0 on, so that
// list entries name records of the input itself, the one being searched
// included. Last, the record's run list is taken as the MFT's map and
// records are placed through it.
#include <cstdint>
#include <memory>
#include <vector>

#include "ntfs/attribute.h"
#include "ntfs/mft_map.h"
#include "ntfs/mft_record.h"
#include "recover/partition.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr uint32_t kTypes[] = {
    kAttributeStandardInformation, kAttributeList, kAttributeFileName, kAttributeData, 0x90, 0xA0};

// Where the sums of the bytes read go, so that no read is left out.
volatile uint32_t sink;

// Reads every byte of `value`, so that the address sanitizer sees it.
uint32_t touch(ByteView value) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < value.size; ++i) {
    sum += value.bytes[i];
  }
  return sum;
}

void walkEveryType(ByteView buffer, uint32_t extraType) {
  for (uint32_t type : kTypes) {
    uint32_t steps = 0;
    for (uint32_t at = findInRecord(buffer, type); at != 0;) {
      FUZZ_CHECK(static_cast<uint64_t>(at) + 16 < buffer.size);
      FUZZ_CHECK(buffer.le32(at) == type);
      uint32_t next = findNextInRecord(buffer, at, type);
      FUZZ_CHECK(next == 0 || next > at);
      at = next;
      FUZZ_CHECK(++steps <= buffer.size);
    }
  }
  // The walk from any position, with and without stepping over the first.
  uint32_t position = buffer.le16(0) % (buffer.size + 1);
  uint32_t found = walkAttributes(buffer, position, extraType, false);
  FUZZ_CHECK(found == 0 || (found >= position && static_cast<uint64_t>(found) + 16 < buffer.size));
  found = walkAttributes(buffer, position, extraType, true);
  FUZZ_CHECK(found == 0 || (found > position && static_cast<uint64_t>(found) + 16 < buffer.size));
}

// Walks a cursor through every attribute of its type in its buffer.
uint32_t visit(std::unique_ptr<AttributeCursor> cursor, uint32_t type) {
  uint32_t sum = 0;
  if (!cursor) {
    return sum;
  }
  uint32_t steps = 0;
  do {
    FUZZ_CHECK(cursor->data != nullptr && cursor->attribute < cursor->size);
    ByteView value;
    if (cursor->residentValue(value)) {
      FUZZ_CHECK(value.bytes >= cursor->data &&
                 value.bytes + value.size <= cursor->data + cursor->size);
      sum += touch(value);
    }
    sum += cursor->residentLength();
    sum += touch(cursor->header().from(0, 0x48));
    FUZZ_CHECK(++steps <= cursor->size);
  } while (cursor->nextAttribute(type));
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0 || size > kMaxInput) {
    return 0;
  }
  std::vector<uint8_t> copy(bytes, bytes + size);
  ByteView buffer{copy.data(), static_cast<uint32_t>(size)};
  walkEveryType(buffer, buffer.le32(size >= 4 ? size - 4 : 0));

  quietStandardOutput();
  HANDLE drive = openMemoryDrive(bytes, size);
  FUZZ_CHECK(drive != INVALID_HANDLE_VALUE);
  uint32_t sectors = static_cast<uint32_t>(size / kSectorSize);
  Partition* partition = makePartition(0, sectors, 0, 2);
  uint32_t sum = 0;
  for (HANDLE lookupDrive : {static_cast<HANDLE>(nullptr), drive}) {
    for (uint32_t type : kTypes) {
      std::unique_ptr<AttributeCursor> cursor;
      {
        // As in the record recovery, the record goes before its cursors.
        MftRecord record(*partition);
        record.data = blockOf(bytes, size);
        record.size = static_cast<uint32_t>(size);
        record.sector = 0;
        cursor = findAttribute(record, type, lookupDrive);
      }
      sum += visit(std::move(cursor), type);
    }
  }
  {
    MftRecord record(*partition);
    record.data = blockOf(bytes, size);
    record.size = static_cast<uint32_t>(size);
    if (takeMftMap(*partition, record, drive)) {
      FUZZ_CHECK(partition->mftMap.extents != nullptr && partition->mftMap.count > 0);
    }
  }
  for (uint64_t number :
       {uint64_t{0}, uint64_t{5}, uint64_t{64}, buffer.le48(0x10), ~uint64_t{0}}) {
    sum += static_cast<uint32_t>(recordSector(*partition, number));
  }
  releaseMftMap(partition->mftMap);
  loadMftMap(*partition, drive);
  sink = sum;
  destroyPartition(partition);
  CloseHandle(drive);
  return 0;
}
