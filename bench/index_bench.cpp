// The memory and the lookup times of the record index at the size of a
// large volume: RECORDS synthetic records fed to it as the first pass feeds
// them, laid out as a fragmented MFT gives them (extents of a few hundred
// to a few thousand records, their numbers in no order over the disk, a
// torn record now and then, some extension records) with stale copies
// between them (blocks of 16 records of a shadow-copy store, lone records
// in files' content).
//
//   index_bench [RECORDS]     (default: 10000000)
//
// Prints one line: the index's bytes, the times of the pass, the finish,
// a million lookups and a visit of every chosen record, and the program's
// peak resident memory (getrusage).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ntfs/mft_record.h"
#include "ntfs/record_index.h"
#include "record_bytes.h"

namespace {

constexpr uint32_t kRecordBytes = 1024;

// An in-use record of 1024 bytes, its update sequence applied (the last
// word of each sector 1, the true words 0): only header fields away from
// the sectors' ends change from record to record.
void formatRecord(uint8_t* record) {
  memset(record, 0, kRecordBytes);
  memcpy(record, "FILE", 4);
  put16(record, 0x04, 0x30);  // update sequence array
  put16(record, 0x06, 3);
  put16(record, 0x14, 0x38);  // first attribute
  put32(record, 0x1C, kRecordBytes);
  put16(record, 0x30, 1);
  put16(record, 510, 1);
  put16(record, 1022, 1);
  put32(record, 0x38, 0xFFFFFFFF);  // no attributes
}

void setRecord(uint8_t* record, uint32_t number, uint16_t sequence, uint32_t base) {
  put16(record, 0x10, sequence);
  put16(record, 0x16, 1);
  put32(record, 0x20, base);
  put16(record, 0x26, base != 0 ? 1 : 0);  // the base reference's sequence
  put32(record, 0x2C, number);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The sequence number a record of `number` has in the live MFT.
uint16_t liveSequence(uint32_t number) { return static_cast<uint16_t>(1 + number % 7); }

struct Feed {
  RecordIndex& index;
  uint8_t record[kRecordBytes];
  uint64_t sector = 2048;
  uint64_t fed = 0;
};

bool feed(Feed& state, uint32_t number, uint16_t sequence, uint32_t base) {
  setRecord(state.record, number, sequence, base);
  if (!indexRecordBytes(state.index, state.record, kRecordBytes, state.sector)) {
    return false;
  }
  state.sector += kRecordBytes / 512;
  ++state.fed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t records = argc > 1 ? strtoull(argv[1], nullptr, 10) : 10000000;
  if (argc > 2 || records == 0 || records > UINT32_MAX) {
    fprintf(stderr, "usage: index_bench [RECORDS]\n");
    return 2;
  }
  std::mt19937_64 random(24);
  // The MFT's extents in the order of their numbers, then laid on the disk
  // in another order.
  struct Extent {
    uint32_t firstNumber;
    uint32_t count;
  };
  std::vector<Extent> extents;
  for (uint64_t number = 0; number < records;) {
    uint64_t count = std::min<uint64_t>(256 + random() % 8192, records - number);
    extents.push_back({static_cast<uint32_t>(number), static_cast<uint32_t>(count)});
    number += count;
  }
  std::shuffle(extents.begin(), extents.end(), random);

  RecordIndex* index = createRecordIndex();
  if (index == nullptr) {
    fprintf(stderr, "index_bench: out of memory\n");
    return 1;
  }
  Feed state{*index, {}};
  formatRecord(state.record);
  uint64_t stale = 0;
  auto start = std::chrono::steady_clock::now();
  bool whole = true;
  for (const Extent& extent : extents) {
    for (uint32_t i = 0; i < extent.count && whole; ++i) {
      uint32_t number = extent.firstNumber + i;
      if (random() % 20000 == 0) {
        state.sector += kRecordBytes / 512;  // torn: not indexed, the stretch breaks
        continue;
      }
      uint32_t base = random() % 200 == 0 ? static_cast<uint32_t>(random() % records) : 0;
      whole = feed(state, number, liveSequence(number), base);
    }
    // Files' content between the extents, now and then with a block of a
    // shadow-copy store's older records or a lone copy of a record.
    state.sector += 2048 + random() % 65536;
    for (uint32_t copies = random() % 3; copies > 0 && whole; --copies) {
      uint32_t first = static_cast<uint32_t>(random() % records);
      uint32_t count = random() % 4 == 0 ? 1 : 16;
      for (uint32_t i = 0; i < count && first + i < records && whole; ++i) {
        whole = feed(state, first + i, static_cast<uint16_t>(liveSequence(first + i) + 1), 0);
        ++stale;
      }
      state.sector += 64 + random() % 4096;
    }
  }
  double fedSeconds = secondsSince(start);
  start = std::chrono::steady_clock::now();
  whole = whole && finishRecordIndex(*index);
  double finishSeconds = secondsSince(start);
  if (!whole) {
    fprintf(stderr, "index_bench: out of memory\n");
    return 1;
  }

  constexpr uint32_t kLookups = 1000000;
  uint64_t found = 0;
  start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < kLookups; ++i) {
    uint32_t number = static_cast<uint32_t>(random() % records);
    IndexedRecord chosen{};
    found += chooseIndexedRecord(*index, number, liveSequence(number), chosen) ? 1 : 0;
  }
  double lookupSeconds = secondsSince(start);
  uint64_t visited = 0;
  start = std::chrono::steady_clock::now();
  visitChosenRecords(
      *index, [](void* context, const IndexedRecord&) { ++*static_cast<uint64_t*>(context); },
      &visited);
  double visitSeconds = secondsSince(start);

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  uint64_t bytes = recordIndexBytes(*index);
  printf(
      "record index: %llu records (%llu stale copies, %u extents) in %.1f MiB, %.2f bytes a "
      "record; fed in %.2f s, finished in %.2f s, %u lookups in %.2f s (%llu found), %llu "
      "chosen visited in %.2f s; peak resident memory %ld MiB (target < 64 MiB)\n",
      static_cast<unsigned long long>(state.fed), static_cast<unsigned long long>(stale),
      static_cast<unsigned>(extents.size()), bytes / 1048576.0,
      static_cast<double>(bytes) / static_cast<double>(state.fed), fedSeconds, finishSeconds,
      kLookups, lookupSeconds, static_cast<unsigned long long>(found),
      static_cast<unsigned long long>(visited), visitSeconds, usage.ru_maxrss / 1024);
  destroyRecordIndex(index);
  return 0;
}
