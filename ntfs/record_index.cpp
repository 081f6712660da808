#include "ntfs/record_index.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "ntfs/byte_view.h"
#include "ntfs/mft_record.h"
#include "ntfs/volume.h"

namespace {

// The header of an NTFS 3.1 record.
constexpr uint32_t kSequenceNumberOffset = 0x10;  // u16
constexpr uint32_t kBaseReferenceOffset = 0x20;   // u64: 48-bit number, 16-bit sequence
constexpr uint32_t kRecordNumberOffset = 0x2C;    // u32
constexpr uint32_t kNewLayoutArrayOffset = 0x30;

// Consecutive numbers at consecutive record places, in the order found.
struct Stretch {
  uint64_t firstSector;
  uint32_t firstNumber;
  uint32_t count;
};

bool byNumber(const IndexedRecord& a, const IndexedRecord& b) {
  return a.number != b.number ? a.number < b.number : indexedSector(a) < indexedSector(b);
}

}  // namespace

struct RecordIndex {
  std::deque<IndexedRecord> records;  // by sector while the pass runs, then by number
  std::vector<Stretch> stretches;     // by sector
  uint32_t stride = 0;                // sectors of a record, as the first one indexed had
  bool finished = false;
};

RecordIndex* createRecordIndex() { return new (std::nothrow) RecordIndex; }

void destroyRecordIndex(RecordIndex* index) { delete index; }

bool indexRecordBytes(RecordIndex& index, const uint8_t* bytes, uint32_t size, uint64_t sector,
                      bool* indexed) {
  if (indexed != nullptr) {
    *indexed = false;
  }
  if (sector >= kIndexedSectorLimit || !isRecordSize(size)) {
    return true;
  }
  uint8_t copy[kMaxRecordBytes];
  memcpy(copy, bytes, size);
  ByteView record{copy, size};
  if (record.le32(kRecordSignatureOffset) != kRecordSignature ||
      record.le16(kUpdateSequenceOffsetOffset) < kNewLayoutArrayOffset ||
      !applyFixups(copy, size)) {
    return true;
  }
  uint64_t base = record.le48(kBaseReferenceOffset);
  IndexedRecord entry{};
  entry.sectorLow = static_cast<uint32_t>(sector);
  entry.sectorHigh = static_cast<uint8_t>(sector >> 32);
  entry.number = record.le32(kRecordNumberOffset);
  entry.baseNumber = base > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(base);
  entry.sequence = record.le16(kSequenceNumberOffset);
  entry.flags = static_cast<uint8_t>(record.le16(kRecordFlagsOffset) & kIndexedHeaderFlags);
  if (record.le64(kBaseReferenceOffset) != 0) {
    entry.flags |= kIndexedExtension;
  }
  try {
    index.records.push_back(entry);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (indexed != nullptr) {
    *indexed = true;
  }
  index.finished = false;
  if (index.stride == 0) {
    index.stride = size / kSectorSize;
  }
  // A record that goes on from the stretch before it lengthens it.
  if (!index.stretches.empty()) {
    Stretch& last = index.stretches.back();
    if (sector == last.firstSector + uint64_t{index.stride} * last.count &&
        entry.number == static_cast<uint64_t>(last.firstNumber) + last.count) {
      ++last.count;
      return true;
    }
  }
  if (index.stretches.size() < kMaxIndexStretches) {
    try {
      index.stretches.push_back(Stretch{sector, entry.number, 1});
    } catch (const std::bad_alloc&) {
      // The record stays indexed; its stretch counts as 1.
    }
  }
  return true;
}

void finishRecordIndex(RecordIndex& index) {
  if (!index.finished) {
    std::sort(index.records.begin(), index.records.end(), byNumber);
    index.finished = true;
  }
}

uint64_t indexedRecordCount(const RecordIndex& index) { return index.records.size(); }

void indexedRecordsOf(const RecordIndex& index, uint64_t number, uint64_t* first, uint32_t* count) {
  *first = 0;
  *count = 0;
  if (!index.finished || number > UINT32_MAX) {
    return;
  }
  uint32_t wanted = static_cast<uint32_t>(number);
  auto low = std::partition_point(index.records.begin(), index.records.end(),
                                  [wanted](const IndexedRecord& r) { return r.number < wanted; });
  auto high = low;
  while (high != index.records.end() && high->number == wanted) {
    ++high;
  }
  *first = static_cast<uint64_t>(low - index.records.begin());
  *count = static_cast<uint32_t>(high - low);
}

const IndexedRecord& indexedRecordAt(const RecordIndex& index, uint64_t position) {
  return index.records[position];
}

uint32_t indexedStretchLength(const RecordIndex& index, const IndexedRecord& record) {
  uint64_t sector = indexedSector(record);
  auto next = std::upper_bound(
      index.stretches.begin(), index.stretches.end(), sector,
      [](uint64_t at, const Stretch& stretch) { return at < stretch.firstSector; });
  if (next == index.stretches.begin() || index.stride == 0) {
    return 1;
  }
  const Stretch& stretch = *std::prev(next);
  uint64_t offset = sector - stretch.firstSector;
  uint64_t stride = index.stride;
  if (offset % stride != 0 || offset / stride >= stretch.count ||
      stretch.firstNumber + offset / stride != record.number) {
    return 1;
  }
  return stretch.count;
}

const IndexedRecord* chooseIndexedRecord(const RecordIndex& index, uint64_t number,
                                         uint16_t sequence) {
  uint64_t first = 0;
  uint32_t count = 0;
  indexedRecordsOf(index, number, &first, &count);
  if (count == 0) {
    return nullptr;
  }
  const IndexedRecord* only = &index.records[first];
  if (count == 1) {
    return only;
  }
  bool anyMatches = false;
  for (uint32_t i = 0; i < count && sequence != 0; ++i) {
    anyMatches = anyMatches || index.records[first + i].sequence == sequence;
  }
  const IndexedRecord* chosen = nullptr;
  uint32_t longest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const IndexedRecord& candidate = index.records[first + i];
    if (anyMatches && candidate.sequence != sequence) {
      continue;
    }
    uint32_t length = indexedStretchLength(index, candidate);
    if (chosen == nullptr || length > longest) {
      chosen = &candidate;
      longest = length;
    }
  }
  return chosen;
}

void visitChosenRecords(const RecordIndex& index, void (*visit)(void*, const IndexedRecord&),
                        void* context) {
  if (!index.finished) {
    return;
  }
  size_t i = 0;
  while (i < index.records.size()) {
    const IndexedRecord* chosen = chooseIndexedRecord(index, index.records[i].number, 0);
    visit(context, *chosen);
    uint32_t number = index.records[i].number;
    while (i < index.records.size() && index.records[i].number == number) {
      ++i;
    }
  }
}
