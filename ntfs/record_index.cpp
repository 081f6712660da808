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

// Consecutive numbers at consecutive record places, in the order found. A
// lone record is a stretch of 1.
struct Stretch {
  uint64_t firstSector;
  uint64_t firstHeader;  // the position of its first record's header in RecordIndex::headers
  uint32_t firstNumber;
  uint32_t count;
};

uint32_t lastNumber(const Stretch& stretch) { return stretch.firstNumber + (stretch.count - 1); }

// What a record keeps of its header: 3 bytes.
struct KeptHeader {
  uint8_t sequenceLow;
  uint8_t sequenceHigh;
  uint8_t flags;  // as IndexedRecord::flags
};

// The base record's number of the extension record whose header is at
// `header`.
struct BaseNumber {
  uint64_t header;
  uint32_t number;
};

// A stretch in the order of the first numbers, and the highest number that
// a stretch of its subtree holds: the sorted order read as a balanced tree
// (each range's middle its root), so that each stretch holding a number is
// found in logarithmic time, however many overlap.
struct NumberOrder {
  uint32_t stretch;
  uint32_t subtreeLast;
};

}  // namespace

struct RecordIndex {
  std::deque<KeptHeader> headers;  // by sector
  std::deque<Stretch> stretches;   // by sector
  std::deque<BaseNumber> bases;    // by header position
  std::vector<NumberOrder> order;  // by first number, then sector; made by finishRecordIndex
  uint32_t stride = 0;             // sectors of a record, as the first one indexed had
  bool finished = false;
};

namespace {

// The highest number in order[first, limit) (not empty), noted at each
// range's middle. The recursion halves the range: its depth is at most 33.
uint32_t noteSubtreeLast(RecordIndex& index, size_t first, size_t limit) {
  size_t middle = first + (limit - first) / 2;
  uint32_t last = lastNumber(index.stretches[index.order[middle].stretch]);
  if (first < middle) {
    last = std::max(last, noteSubtreeLast(index, first, middle));
  }
  if (middle + 1 < limit) {
    last = std::max(last, noteSubtreeLast(index, middle + 1, limit));
  }
  index.order[middle].subtreeLast = last;
  return last;
}

// Calls `found(stretch)` for every stretch of order[first, limit) that
// holds `number`, in the order of their first numbers. The recursion halves
// the range: its depth is at most 33.
template <typename Found>
void findStretches(const RecordIndex& index, uint32_t number, size_t first, size_t limit,
                   Found& found) {
  if (first >= limit) {
    return;
  }
  size_t middle = first + (limit - first) / 2;
  if (index.order[middle].subtreeLast < number) {
    return;
  }
  findStretches(index, number, first, middle, found);
  uint32_t at = index.order[middle].stretch;
  const Stretch& stretch = index.stretches[at];
  if (stretch.firstNumber > number) {
    return;  // and so does every stretch after it
  }
  if (number <= lastNumber(stretch)) {
    found(at);
  }
  findStretches(index, number, middle + 1, limit, found);
}

template <typename Found>
void findStretches(const RecordIndex& index, uint32_t number, Found& found) {
  findStretches(index, number, 0, index.order.size(), found);
}

// The record of `number` in stretch `at`, which holds it.
IndexedRecord recordIn(const RecordIndex& index, uint32_t at, uint32_t number) {
  const Stretch& stretch = index.stretches[at];
  uint32_t offset = number - stretch.firstNumber;
  uint64_t sector = stretch.firstSector + uint64_t{index.stride} * offset;
  uint64_t position = stretch.firstHeader + offset;
  const KeptHeader& kept = index.headers[position];
  IndexedRecord record{};
  record.sectorLow = static_cast<uint32_t>(sector);
  record.sectorHigh = static_cast<uint8_t>(sector >> 32);
  record.number = number;
  record.sequence = static_cast<uint16_t>(kept.sequenceLow | kept.sequenceHigh << 8);
  record.flags = kept.flags;
  if ((kept.flags & kIndexedExtension) != 0) {
    auto base = std::lower_bound(
        index.bases.begin(), index.bases.end(), position,
        [](const BaseNumber& entry, uint64_t wanted) { return entry.header < wanted; });
    if (base != index.bases.end() && base->header == position) {
      record.baseNumber = base->number;
    }
  }
  return record;
}

// The first number of the first stretch that begins after `number`; false
// when none does.
bool nextFirstNumber(const RecordIndex& index, uint64_t number, uint64_t& next) {
  auto after = std::upper_bound(index.order.begin(), index.order.end(), number,
                                [&index](uint64_t wanted, const NumberOrder& entry) {
                                  return wanted < index.stretches[entry.stretch].firstNumber;
                                });
  if (after == index.order.end()) {
    return false;
  }
  next = index.stretches[after->stretch].firstNumber;
  return true;
}

}  // namespace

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
  Stretch* last = index.stretches.empty() ? nullptr : &index.stretches.back();
  if (last != nullptr && sector <= last->firstSector + uint64_t{index.stride} * (last->count - 1)) {
    return true;  // out of the order of the sectors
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
  uint32_t number = record.le32(kRecordNumberOffset);
  uint16_t sequence = record.le16(kSequenceNumberOffset);
  KeptHeader kept{};
  kept.sequenceLow = static_cast<uint8_t>(sequence);
  kept.sequenceHigh = static_cast<uint8_t>(sequence >> 8);
  kept.flags = static_cast<uint8_t>(record.le16(kRecordFlagsOffset) & kIndexedHeaderFlags);
  bool extension = record.le64(kBaseReferenceOffset) != 0;
  if (extension) {
    kept.flags |= kIndexedExtension;
  }
  uint32_t stride = index.stride != 0 ? index.stride : size / kSectorSize;
  // A record that goes on from the stretch before it lengthens it.
  bool goesOn = last != nullptr && sector == last->firstSector + uint64_t{stride} * last->count &&
                number == static_cast<uint64_t>(last->firstNumber) + last->count;
  if (!goesOn && index.stretches.size() >= UINT32_MAX) {
    return false;  // no more stretches can be numbered
  }
  uint64_t position = index.headers.size();
  try {
    index.headers.push_back(kept);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!goesOn) {
    try {
      index.stretches.push_back(Stretch{sector, position, number, 0});
    } catch (const std::bad_alloc&) {
      index.headers.pop_back();
      return false;
    }
  }
  if (extension) {
    try {
      index.bases.push_back(
          BaseNumber{position, base > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(base)});
    } catch (const std::bad_alloc&) {
      if (!goesOn) {
        index.stretches.pop_back();
      }
      index.headers.pop_back();
      return false;
    }
  }
  ++index.stretches.back().count;
  index.stride = stride;
  index.finished = false;
  if (indexed != nullptr) {
    *indexed = true;
  }
  return true;
}

bool finishRecordIndex(RecordIndex& index) {
  if (index.finished) {
    return true;
  }
  // The order made before is let go first: the two are never held at once.
  std::vector<NumberOrder>().swap(index.order);
  std::vector<NumberOrder> order;
  try {
    order.resize(index.stretches.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t i = 0; i < order.size(); ++i) {
    order[i].stretch = static_cast<uint32_t>(i);
  }
  const std::deque<Stretch>& stretches = index.stretches;
  std::sort(order.begin(), order.end(), [&stretches](const NumberOrder& a, const NumberOrder& b) {
    uint32_t first = stretches[a.stretch].firstNumber;
    uint32_t second = stretches[b.stretch].firstNumber;
    return first != second ? first < second : a.stretch < b.stretch;
  });
  index.order.swap(order);
  if (!index.order.empty()) {
    noteSubtreeLast(index, 0, index.order.size());
  }
  index.finished = true;
  return true;
}

uint64_t indexedRecordCount(const RecordIndex& index) { return index.headers.size(); }

uint64_t recordIndexBytes(const RecordIndex& index) {
  return sizeof(RecordIndex) + index.headers.size() * sizeof(KeptHeader) +
         index.stretches.size() * sizeof(Stretch) + index.bases.size() * sizeof(BaseNumber) +
         index.order.capacity() * sizeof(NumberOrder);
}

bool indexedRecordsOf(const RecordIndex& index, uint64_t number,
                      std::vector<IndexedRecord>& records) {
  records.clear();
  if (!index.finished || number > UINT32_MAX) {
    return true;
  }
  uint32_t wanted = static_cast<uint32_t>(number);
  bool whole = true;
  auto found = [&](uint32_t at) {
    if (!whole) {
      return;
    }
    try {
      records.push_back(recordIn(index, at, wanted));
    } catch (const std::bad_alloc&) {
      whole = false;
    }
  };
  findStretches(index, wanted, found);
  if (!whole) {
    records.clear();
    return false;
  }
  std::sort(records.begin(), records.end(), [](const IndexedRecord& a, const IndexedRecord& b) {
    return indexedSector(a) < indexedSector(b);
  });
  return true;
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

namespace {

// The stretch that the index gives `number` from among those that hold it:
// the one whose record of `number` has sequence number `sequence` (any when
// 0), then the longest, then the first on the disk. `*end`, when given,
// becomes the first number past `number` at which a stretch holding it
// ends. False when none holds it.
bool chooseStretch(const RecordIndex& index, uint32_t number, uint16_t sequence, uint32_t& chosen,
                   uint64_t* end = nullptr) {
  bool any = false;
  uint32_t best = 0;
  bool anyMatching = false;
  uint32_t bestMatching = 0;
  uint64_t firstEnd = UINT64_MAX;
  auto longerOrEarlier = [&index](uint32_t a, uint32_t b) {
    uint32_t first = index.stretches[a].count;
    uint32_t second = index.stretches[b].count;
    return first != second ? first > second : a < b;
  };
  auto found = [&](uint32_t at) {
    const Stretch& stretch = index.stretches[at];
    firstEnd = std::min(firstEnd, uint64_t{lastNumber(stretch)} + 1);
    if (!any || longerOrEarlier(at, best)) {
      best = at;
      any = true;
    }
    if (sequence != 0) {
      const KeptHeader& kept = index.headers[stretch.firstHeader + (number - stretch.firstNumber)];
      if ((kept.sequenceLow | kept.sequenceHigh << 8) == sequence &&
          (!anyMatching || longerOrEarlier(at, bestMatching))) {
        bestMatching = at;
        anyMatching = true;
      }
    }
  };
  findStretches(index, number, found);
  chosen = anyMatching ? bestMatching : best;
  if (end != nullptr) {
    *end = firstEnd;
  }
  return any;
}

}  // namespace

bool chooseIndexedRecord(const RecordIndex& index, uint64_t number, uint16_t sequence,
                         IndexedRecord& chosen) {
  uint32_t at = 0;
  if (!index.finished || number > UINT32_MAX ||
      !chooseStretch(index, static_cast<uint32_t>(number), sequence, at)) {
    return false;
  }
  chosen = recordIn(index, at, static_cast<uint32_t>(number));
  return true;
}

// Between two numbers at which a stretch begins or ends, the same stretches
// hold every number, and so the same one is chosen: each such span is
// chosen once, and its records visited in turn.
void visitChosenRecords(const RecordIndex& index, void (*visit)(void*, const IndexedRecord&),
                        void* context) {
  if (!index.finished || index.order.empty()) {
    return;
  }
  uint64_t number = index.stretches[index.order.front().stretch].firstNumber;
  while (number <= UINT32_MAX) {
    uint32_t at = 0;
    uint64_t end = 0;
    if (!chooseStretch(index, static_cast<uint32_t>(number), 0, at, &end)) {
      if (!nextFirstNumber(index, number, number)) {
        return;
      }
      continue;
    }
    uint64_t next = 0;
    if (nextFirstNumber(index, number, next) && next < end) {
      end = next;
    }
    for (; number < end; ++number) {
      visit(context, recordIn(index, at, static_cast<uint32_t>(number)));
    }
  }
}
