// The index of the records a first pass finds: what it takes in, and which
// record it gives a number when several carry it.
#include "ntfs/record_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ntfs/mft_record.h"
#include "tests/ntfs/ntfs_test_support.h"
#include "tests/support/ntfs_builder.h"

namespace {

struct IndexDeleter {
  void operator()(RecordIndex* index) const { destroyRecordIndex(index); }
};
using IndexPtr = std::unique_ptr<RecordIndex, IndexDeleter>;

// A record that says it is `number`, of sequence number `sequence`.
Bytes numbered(uint32_t number, uint16_t sequence = 1, uint16_t flags = kRecordInUse) {
  RecordBuilder record(flags);
  record.number(number).fileName(5, u"x");
  putLe16(record.bytes(), 0x10, sequence);
  return record.finish();
}

struct Placed {
  uint64_t sector;
  Bytes bytes;
};

IndexPtr indexOf(const std::vector<Placed>& records) {
  IndexPtr index(createRecordIndex());
  for (const Placed& placed : records) {
    EXPECT_TRUE(indexRecordBytes(*index, placed.bytes.data(), 1024, placed.sector));
  }
  finishRecordIndex(*index);
  return index;
}

TEST(RecordIndex, TakesInValidRecordsOfTheNumberedLayoutOnly) {
  Bytes extension = numbered(40, 7, kRecordInUse | kRecordIsDirectory);
  putLe64(extension, 0x20, (uint64_t{3} << 48) | 12);  // base record 12, sequence 3
  Bytes torn = numbered(41);
  torn[510] ^= 0xFF;
  RecordBuilder oldLayout(kRecordInUse, 0x30, 0x2A);
  Bytes old = oldLayout.finish();
  old[0x2C] = 42;  // no number in this layout, whatever the bytes say
  Bytes notARecord = numbered(43);
  notARecord[0] = 'B';
  IndexPtr index = indexOf({{100, numbered(39, 2)},
                            {200, extension},
                            {300, torn},
                            {400, old},
                            {500, notARecord},
                            {(uint64_t{1} << 32) + 6, numbered(45)},
                            {uint64_t{1} << 40, numbered(44)}});
  EXPECT_EQ(indexedRecordCount(*index), 3u);
  const IndexedRecord* far = chooseIndexedRecord(*index, 45, 0);
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(indexedSector(*far), (uint64_t{1} << 32) + 6);
  const IndexedRecord* plain = chooseIndexedRecord(*index, 39, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(indexedSector(*plain), 100u);
  EXPECT_EQ(plain->sequence, 2u);
  EXPECT_EQ(plain->baseNumber, 0u);
  EXPECT_EQ(plain->flags, kRecordInUse);
  const IndexedRecord* extended = chooseIndexedRecord(*index, 40, 0);
  ASSERT_NE(extended, nullptr);
  EXPECT_EQ(indexedSector(*extended), 200u);
  EXPECT_EQ(extended->baseNumber, 12u);
  EXPECT_EQ(extended->sequence, 7u);
  EXPECT_EQ(extended->flags, kRecordInUse | kRecordIsDirectory | kIndexedExtension);
  EXPECT_EQ(sizeof(IndexedRecord), 16u);
  for (uint64_t number : {41, 42, 43, 44}) {
    EXPECT_EQ(chooseIndexedRecord(*index, number, 0), nullptr) << number;
  }
}

// Records 10 to 13 at consecutive places from sector 1000 (the MFT), and
// copies of record 11 elsewhere.
TEST(RecordIndex, ChoosesBySequenceThenStretchThenPlace) {
  struct Case {
    const char* name;
    std::vector<Placed> copies;  // besides the MFT's stretch
    uint16_t sequence;           // asked for; 0 for any
    uint64_t expected;           // sector of the record given
  };
  const Case cases[] = {
      {"the only record", {}, 0, 1002},
      {"the stretch over a lone copy", {{50, numbered(11, 1)}}, 0, 1002},
      {"the stretch over a copy on a later sector", {{5000, numbered(11, 1)}}, 0, 1002},
      {"a matching sequence over the stretch", {{50, numbered(11, 9)}}, 9, 50},
      {"the stretch when no sequence matches", {{50, numbered(11, 9)}}, 4, 1002},
      {"the longer of two stretches of the sequence",
       {{50, numbered(11, 9)}, {3000, numbered(10, 9)}, {3002, numbered(11, 9)}},
       9,
       3002},
      {"the first on the disk between equals",
       {{3000, numbered(10)}, {3002, numbered(11)}, {3004, numbered(12)}, {3006, numbered(13)}},
       0,
       1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Placed> records;
    for (uint32_t n = 10; n < 14; ++n) {
      records.push_back({1000 + 2 * (n - 10), numbered(n)});
    }
    records.insert(records.end(), c.copies.begin(), c.copies.end());
    std::sort(records.begin(), records.end(),
              [](const Placed& a, const Placed& b) { return a.sector < b.sector; });
    IndexPtr index = indexOf(records);
    const IndexedRecord* chosen = chooseIndexedRecord(*index, 11, c.sequence);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(indexedSector(*chosen), c.expected);
  }
}

TEST(RecordIndex, StretchesBreakAtAGapOrASkippedNumber) {
  IndexPtr index = indexOf({{100, numbered(1)},
                            {102, numbered(2)},
                            {104, numbered(3)},
                            {108, numbered(4)},  // a gap of one record place
                            {110, numbered(6)},  // a number skipped
                            {112, numbered(7)}});
  std::vector<uint32_t> lengths;
  for (uint64_t number : {1, 2, 3, 4, 6, 7}) {
    lengths.push_back(indexedStretchLength(*index, *chooseIndexedRecord(*index, number, 0)));
  }
  EXPECT_EQ(lengths, (std::vector<uint32_t>{3, 3, 3, 1, 2, 2}));
  uint64_t first = 0;
  uint32_t count = 0;
  indexedRecordsOf(*index, 4, &first, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(indexedSector(indexedRecordAt(*index, first)), 108u);
  indexedRecordsOf(*index, 5, &first, &count);
  EXPECT_EQ(count, 0u);
}

}  // namespace
