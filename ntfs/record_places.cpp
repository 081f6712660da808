#include "ntfs/record_places.h"

#include <cstddef>
#include <map>
#include <new>

#include "ntfs/mft_map.h"
#include "ntfs/mft_record.h"
#include "ntfs/volume.h"

namespace {

// The header of an NTFS 3.1 record: the update sequence array from 0x30
// on, the record's own number before it.
constexpr uint32_t kRecordNumberOffset = 0x2C;  // u32
constexpr uint32_t kNewLayoutArrayOffset = 0x30;

// Past this many separate stretches nothing more is learned: memory stays
// bounded whatever the drive holds.
constexpr size_t kMaxStretches = 1 << 18;

// Consecutive numbers seen at consecutive record places.
struct Stretch {
  uint64_t firstSector;
  uint64_t count;
};

}  // namespace

// First number of a stretch -> the stretch.
struct RecordPlaces {
  std::map<uint64_t, Stretch> stretches;
};

RecordPlaces* createRecordPlaces() { return new (std::nothrow) RecordPlaces; }

void destroyRecordPlaces(RecordPlaces* places) { delete places; }

bool headerRecordNumber(const MftRecord& record, uint64_t& number) {
  ByteView bytes = record.view();
  if (bytes.le16(kUpdateSequenceOffsetOffset) < kNewLayoutArrayOffset ||
      !bytes.has(kRecordNumberOffset, 4)) {
    return false;
  }
  number = bytes.le32(kRecordNumberOffset);
  return true;
}

namespace {

bool seenAt(const RecordPlaces& places, uint64_t number, uint64_t& sector) {
  auto next = places.stretches.upper_bound(number);
  if (next == places.stretches.begin()) {
    return false;
  }
  auto holder = std::prev(next);
  if (number - holder->first >= holder->second.count) {
    return false;
  }
  sector = holder->second.firstSector + kRecordSectors * (number - holder->first);
  return true;
}

void learn(RecordPlaces& places, uint64_t number, uint64_t sector) {
  uint64_t known = 0;
  if (seenAt(places, number, known) || number == UINT64_MAX) {
    return;
  }
  auto& stretches = places.stretches;
  auto next = stretches.upper_bound(number);
  bool joinsNext = next != stretches.end() && next->first == number + 1 &&
                   next->second.firstSector == sector + kRecordSectors;
  if (next != stretches.begin()) {
    auto before = std::prev(next);
    Stretch& stretch = before->second;
    if (before->first + stretch.count == number &&
        stretch.firstSector + kRecordSectors * stretch.count == sector) {
      stretch.count += 1;
      if (joinsNext) {
        stretch.count += next->second.count;
        stretches.erase(next);
      }
      return;
    }
  }
  if (stretches.size() >= kMaxStretches) {
    return;
  }
  uint64_t count = 1;
  if (joinsNext) {
    count += next->second.count;
    next = stretches.erase(next);
  }
  try {
    stretches.emplace_hint(next, number, Stretch{sector, count});
  } catch (const std::bad_alloc&) {
    // Nothing more is learned; what is known stays.
  }
}

}  // namespace

void learnRecordPlace(Volume& volume, const MftRecord& record) {
  uint64_t number = 0;
  if (record.data == nullptr || !headerRecordNumber(record, number)) {
    return;
  }
  if (volume.recordPlaces == nullptr) {
    volume.recordPlaces = createRecordPlaces();
    if (volume.recordPlaces == nullptr) {
      return;
    }
  }
  learn(*volume.recordPlaces, number, record.sector);
}

uint64_t placeRecord(Volume& volume, uint64_t number, HANDLE drive) {
  uint64_t sector = 0;
  if (mappedRecordSector(volume, number, sector)) {
    return sector;
  }
  sector = recordSector(volume, number);
  uint64_t seen = 0;
  if (volume.recordPlaces == nullptr || !seenAt(*volume.recordPlaces, number, seen) ||
      seen == sector) {
    return sector;
  }
  // A record that says it is `number` where the unbroken MFT would hold it
  // is taken over one seen elsewhere.
  MftRecord probe(volume);
  uint64_t found = 0;
  if (drive != nullptr && probe.loadRecord(sector, drive) && headerRecordNumber(probe, found) &&
      found == number) {
    return sector;
  }
  return seen;
}
