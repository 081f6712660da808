// The index of the records a first pass finds: what it takes in, and which
// record it gives a number when several carry it.
#include "ntfs/record_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "ntfs/mft_record.h"
#include "tests/ntfs/ntfs_test_support.h"
#include "tests/support/ntfs_builder.h"

namespace {

// Routes unique_ptr's release through destroyRecordIndex, so a test that stops early at a failed
// ASSERT still frees its index.
struct IndexDeleter {
  void operator()(RecordIndex* index) const { destroyRecordIndex(index); }
};
using IndexPtr = std::unique_ptr<RecordIndex, IndexDeleter>;

// A record that says it is `number`, of sequence number `sequence`.
Bytes numbered(uint32_t number, uint16_t sequence = 1, uint16_t flags = kRecordInUse) {
  RecordBuilder record(flags);
  record.number(number).fileName(5, u"x");
  // The sequence number is patched into the header at 0x10 before finish(), so the bytes handed
  // out already carry it.
  putLe16(record.bytes(), 0x10, sequence);
  return record.finish();
}

// A record's bytes and the sector the index is told they lie at; these tests write no disk image.
struct Placed {
  uint64_t sector;
  Bytes bytes;
};

// Feeds the records in the order given, so callers list them by rising sector. The EXPECT on
// indexRecordBytes does not prove a record was kept: the call also returns true for one it leaves
// out. Lookups come only after finishRecordIndex.
IndexPtr indexOf(const std::vector<Placed>& records) {
  IndexPtr index(createRecordIndex());
  for (const Placed& placed : records) {
    EXPECT_TRUE(indexRecordBytes(*index, placed.bytes.data(), 1024, placed.sector));
  }
  EXPECT_TRUE(finishRecordIndex(*index));
  return index;
}

// The record the index gives `number`; none when it has none.
std::optional<IndexedRecord> chosenOf(const RecordIndex& index, uint64_t number,
                                      uint16_t sequence = 0) {
  // A sequence of 0 asks for the number's record whatever its sequence.
  IndexedRecord record{};
  if (!chooseIndexedRecord(index, number, sequence, record)) {
    return std::nullopt;
  }
  return record;
}

TEST(RecordIndex, TakesInValidRecordsOfTheNumberedLayoutOnly) {
  Bytes extension = numbered(40, 7, kRecordInUse | kRecordIsDirectory);
  // The reference keeps the base's number in its low 48 bits and its sequence in the top 16; the
  // index is expected to give back 12 alone as baseNumber.
  putLe64(extension, 0x20, (uint64_t{3} << 48) | 12);  // base record 12, sequence 3
  Bytes torn = numbered(41);
  // Byte 510 belongs to the last word of the first 512-byte stride, which must equal the update
  // sequence number; flipping it makes the record fail that check.
  torn[510] ^= 0xFF;
  RecordBuilder oldLayout(kRecordInUse, 0x30, 0x2A);
  Bytes old = oldLayout.finish();
  // Offset 0x2C is where the numbered layout keeps the record's number. Here the update sequence
  // array starts at 0x2A and covers that byte, so a reader that ignored the layout would take 42
  // for a number.
  old[0x2C] = 42;  // no number in this layout, whatever the bytes say
  Bytes notARecord = numbered(43);
  notARecord[0] = 'B';
  // Seven records go in by rising sector and three stay: 39, 40 and 45. The last two probe the
  // range of sectors: 2^32 + 6 must be kept, 2^40 must be left out.
  IndexPtr index = indexOf({{100, numbered(39, 2)},
                            {200, extension},
                            {300, torn},
                            {400, old},
                            {500, notARecord},
                            {(uint64_t{1} << 32) + 6, numbered(45)},
                            {uint64_t{1} << 40, numbered(44)}});
  EXPECT_EQ(indexedRecordCount(*index), 3u);
  std::optional<IndexedRecord> far = chosenOf(*index, 45);
  ASSERT_TRUE(far);
  // The sector needs more than 32 bits; if only sectorLow were used, it would come back as 6.
  EXPECT_EQ(indexedSector(*far), (uint64_t{1} << 32) + 6);
  std::optional<IndexedRecord> plain = chosenOf(*index, 39);
  ASSERT_TRUE(plain);
  EXPECT_EQ(indexedSector(*plain), 100u);
  EXPECT_EQ(plain->sequence, 2u);
  EXPECT_EQ(plain->baseNumber, 0u);
  EXPECT_EQ(plain->flags, kRecordInUse);
  std::optional<IndexedRecord> extended = chosenOf(*index, 40);
  ASSERT_TRUE(extended);
  EXPECT_EQ(indexedSector(*extended), 200u);
  EXPECT_EQ(extended->baseNumber, 12u);
  EXPECT_EQ(extended->sequence, 7u);
  // The record itself stores only the first two flags; the index adds kIndexedExtension because
  // the base reference is not zero.
  EXPECT_EQ(extended->flags, kRecordInUse | kRecordIsDirectory | kIndexedExtension);
  // Pins the size of an entry, so a field that makes it larger fails here.
  EXPECT_EQ(sizeof(IndexedRecord), 16u);
  // Left out in turn for a torn stride, the layout without numbers, a broken signature and a
  // sector out of range.
  for (uint64_t number : {41, 42, 43, 44}) {
    EXPECT_FALSE(chosenOf(*index, number)) << number;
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
  // The MFT's stretch is four records of sequence 1, with record 11 at 1002. A matching sequence
  // comes first: asked for 9, the lone copy at 50 wins over that stretch. Among matches the longer
  // stretch wins, so 3002 (two records) beats 50 (one). In the last case both stretches have four
  // records of one sequence, and the lower sector decides.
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
      // A record of 1024 bytes takes two sectors, so consecutive places are 2 apart: 1000, 1002,
      // 1004, 1006.
      records.push_back({1000 + 2 * (n - 10), numbered(n)});
    }
    records.insert(records.end(), c.copies.begin(), c.copies.end());
    // Some copies lie at sector 50, before the MFT's stretch, and the index refuses a record that
    // does not lie after the last one taken.
    std::sort(records.begin(), records.end(),
              [](const Placed& a, const Placed& b) { return a.sector < b.sector; });
    IndexPtr index = indexOf(records);
    std::optional<IndexedRecord> chosen = chosenOf(*index, 11, c.sequence);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(indexedSector(*chosen), c.expected);
  }
}

TEST(RecordIndex, StretchesBreakAtAGapOrASkippedNumber) {
  // A stretch goes on only while the sector rises by 2 and the number by 1. From 104 to 108 the
  // number fits but the place does not; from 108 to 110 the place fits but 4 is followed by 6.
  // That leaves stretches of 3, 1 and 2 records.
  IndexPtr index = indexOf({{100, numbered(1)},
                            {102, numbered(2)},
                            {104, numbered(3)},
                            {108, numbered(4)},  // a gap of one record place
                            {110, numbered(6)},  // a number skipped
                            {112, numbered(7)}});
  std::vector<uint32_t> lengths;
  for (uint64_t number : {1, 2, 3, 4, 6, 7}) {
    // The optional is dereferenced unchecked, so each number listed must be in the index; 5 is
    // not, and is left out.
    lengths.push_back(indexedStretchLength(*index, *chosenOf(*index, number)));
  }
  EXPECT_EQ(lengths, (std::vector<uint32_t>{3, 3, 3, 1, 2, 2}));
  std::vector<IndexedRecord> records;
  ASSERT_TRUE(indexedRecordsOf(*index, 4, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(indexedSector(records[0]), 108u);
  // The vector still holds record 4 from the call before, so this shows that the call empties it,
  // and that a number without records is a success with no results.
  ASSERT_TRUE(indexedRecordsOf(*index, 5, records));
  EXPECT_EQ(records.size(), 0u);
}

// What visitChosenRecords gives, as (number, sector) pairs.
std::vector<std::pair<uint32_t, uint64_t>> visitedOf(const RecordIndex& index) {
  std::vector<std::pair<uint32_t, uint64_t>> visited;
  // The lambda captures nothing and reaches the vector through the context pointer, so the cast
  // must name exactly the type of `visited`.
  visitChosenRecords(
      index,
      [](void* context, const IndexedRecord& record) {
        static_cast<std::vector<std::pair<uint32_t, uint64_t>>*>(context)->push_back(
            {record.number, indexedSector(record)});
      },
      &visited);
  return visited;
}

// Sectors of every record that carries the number, stale copies included, in the order the index
// gives them; the tests expect rising sectors.
std::vector<uint64_t> sectorsOf(const RecordIndex& index, uint64_t number) {
  std::vector<IndexedRecord> records;
  EXPECT_TRUE(indexedRecordsOf(index, number, records));
  std::vector<uint64_t> sectors;
  for (const IndexedRecord& record : records) {
    sectors.push_back(indexedSector(record));
  }
  return sectors;
}

// Records kept by stretches must each keep their own header, whatever
// breaks the stretch they lie in or lies beside it.
TEST(RecordIndex, EachRecordKeepsItsOwnHeaderWhereStretchesBreakAndOverlap) {
  std::vector<Placed> records;
  // The MFT's first extent: records 0 to 15 from sector 1000, record 7 an
  // extension of record 3.
  for (uint32_t n = 0; n < 16; ++n) {
    // Each sequence number differs from its neighbours', so a header taken from the wrong place in
    // a stretch shows up.
    Bytes bytes = numbered(n, static_cast<uint16_t>(100 + n));
    if (n == 7) {
      // An extension in the middle must not break the stretch: its length is still expected to be
      // 16.
      putLe64(bytes, 0x20, (uint64_t{1} << 48) | 3);
    }
    records.push_back({1000 + 2 * n, bytes});
  }
  // Its second extent, records 16 to 31 from sector 3000, with a stale copy
  // of record 5 left at the place of record 20.
  for (uint32_t n = 16; n < 32; ++n) {
    // Sector 3008 holds record 5 instead of 20, which splits the extent into 16 to 19 (4 records),
    // the lone 5, and 21 to 31 (11 records).
    records.push_back({3000 + 2 * (n - 16),
                       n == 20 ? numbered(5, 77) : numbered(n, static_cast<uint16_t>(100 + n))});
  }
  // Numbers that fall from one place to the next.
  for (uint32_t n = 40; n >= 38; --n) {
    // Record 40 lies at 5000, 39 at 5002 and 38 at 5004. The places touch but the numbers fall, so
    // each is a stretch of one.
    records.push_back({5000 + 2 * (40 - n), numbered(n, static_cast<uint16_t>(100 + n))});
  }
  // An older copy of records 10 to 13 and a lone copy of record 12, later on
  // the disk.
  for (uint32_t n = 10; n < 14; ++n) {
    records.push_back({6000 + 2 * (n - 10), numbered(n, 9)});
  }
  // Carries the same sequence as the MFT's record 12 (100 + 12), so only the length of the stretch
  // can tell the two apart.
  records.push_back({7000, numbered(12, 112)});
  IndexPtr index = indexOf(records);
  // 16 + 16 + 3 + 4 + 1 records; the stale copies count too.
  EXPECT_EQ(indexedRecordCount(*index), 40u);

  // Holds for 0 to 31 and 38 to 40 only, and for 20 it gives the place where the copy of record 5
  // lies.
  auto originalSector = [](uint32_t n) -> uint64_t {
    return n < 16 ? 1000 + 2 * n : n < 32 ? 3000 + 2 * (n - 16) : 5000 + 2 * (40 - n);
  };
  // Picks the ends of the stretches and the neighbours of each break and of the extension record,
  // where a header could most easily be mixed up.
  for (uint32_t n : {0, 1, 5, 6, 7, 8, 12, 15, 16, 19, 21, 31, 38, 39, 40}) {
    SCOPED_TRACE(n);
    std::optional<IndexedRecord> chosen = chosenOf(*index, n);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->number, n);
    EXPECT_EQ(indexedSector(*chosen), originalSector(n));
    EXPECT_EQ(chosen->sequence, 100 + n);
    EXPECT_EQ(chosen->baseNumber, n == 7 ? 3u : 0u);
    EXPECT_EQ(chosen->flags, n == 7 ? kRecordInUse | kIndexedExtension : kRecordInUse);
  }
  EXPECT_FALSE(chosenOf(*index, 20));
  EXPECT_FALSE(chosenOf(*index, 32));

  struct Asked {
    uint32_t number;
    uint16_t sequence;
    uint64_t expected;
  };
  // Record 5 of sequence 77 exists only at 3008; no record 5 has sequence 4, so the longest
  // stretch gives 1010. Record 12 of sequence 112 lies at 1024 and 7000, and the stretch of 16
  // beats the lone copy.
  for (const Asked& asked : {Asked{5, 77, 3008}, Asked{5, 4, 1010}, Asked{12, 9, 6004},
                             Asked{12, 112, 1024}, Asked{13, 9, 6006}}) {
    SCOPED_TRACE(testing::Message() << asked.number << " of sequence " << asked.sequence);
    std::optional<IndexedRecord> chosen = chosenOf(*index, asked.number, asked.sequence);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(indexedSector(*chosen), asked.expected);
  }

  std::vector<uint32_t> lengths;
  for (auto [sector, number] : std::vector<std::pair<uint32_t, uint32_t>>{{1000, 0},
                                                                          {1030, 15},
                                                                          {3000, 16},
                                                                          {3006, 19},
                                                                          {3008, 5},
                                                                          {3010, 21},
                                                                          {3030, 31},
                                                                          {5000, 40},
                                                                          {5004, 38},
                                                                          {6000, 10},
                                                                          {7000, 12}}) {
    // Only the place and the number are filled in: the length must be found from these, with the
    // other fields zero.
    IndexedRecord at{};
    at.sectorLow = sector;
    at.number = number;
    lengths.push_back(indexedStretchLength(*index, at));
  }
  EXPECT_EQ(lengths, (std::vector<uint32_t>{16, 16, 4, 4, 1, 11, 11, 1, 1, 4, 1}));

  EXPECT_EQ(sectorsOf(*index, 12), (std::vector<uint64_t>{1024, 6004, 7000}));
  EXPECT_EQ(sectorsOf(*index, 5), (std::vector<uint64_t>{1010, 3008}));
  EXPECT_EQ(sectorsOf(*index, 20), (std::vector<uint64_t>{}));

  std::vector<std::pair<uint32_t, uint64_t>> expected;
  for (uint32_t n = 0; n <= 40; ++n) {
    // No record carries 20, whose place was overwritten, nor 32 to 37; the visit must skip them
    // and give the others once each, by rising number.
    if (n != 20 && (n < 32 || n >= 38)) {
      expected.push_back({n, originalSector(n)});
    }
  }
  EXPECT_EQ(visitedOf(*index), expected);
}

// Many stretches of overlapping numbers, stale and lone copies, gaps and
// extension records: every lookup agrees with the plain rule applied to a
// list of every record.
TEST(RecordIndex, AgreesWithThePlainRuleOverAListOfEveryRecord) {
  // The test's own flat list of what was fed in, against which the index's answers are worked out
  // by brute force.
  struct Kept {
    uint64_t sector;
    uint32_t number;
    uint16_t sequence;
    uint32_t baseNumber;
    uint32_t stretch;  // which stretch it lies in
  };
  // A fixed seed makes the same records on every run, so a failure can be repeated.
  std::mt19937 random(24);
  std::vector<Placed> records;
  std::vector<Kept> kept;
  std::vector<uint32_t> stretchLengths;
  uint64_t sector = 100;
  for (int run = 0; run < 150; ++run) {
    uint32_t first = random() % 300;
    // Every third run may reach 40 records, the others 5. Numbers start below 300, so many runs
    // overlap, and the highest possible is 299 + 39 = 338.
    uint32_t length = 1 + random() % (run % 3 == 0 ? 40 : 5);
    stretchLengths.push_back(length);
    for (uint32_t i = 0; i < length; ++i) {
      uint16_t sequence = static_cast<uint16_t>(1 + random() % 3);
      Bytes bytes = numbered(first + i, sequence);
      uint32_t base = random() % 8 == 0 ? 1 + random() % 1000 : 0;
      if (base != 0) {
        putLe64(bytes, 0x20, base);
      }
      records.push_back({sector, bytes});
      kept.push_back(
          {sector, first + i, sequence, base, static_cast<uint32_t>(stretchLengths.size() - 1)});
      sector += 2;
    }
    // Without the gap, a run that happened to start at the number after the last one would join
    // the stretch before it, and stretchLengths would be wrong.
    sector += 2 * (1 + random() % 3);  // a gap: the next run is a stretch of its own
  }
  IndexPtr index = indexOf(records);
  ASSERT_EQ(indexedRecordCount(*index), kept.size());

  std::vector<std::pair<uint32_t, uint64_t>> visitedExpected;
  // Going past 338 also asks for numbers that no record carries.
  for (uint32_t number = 0; number < 350; ++number) {
    SCOPED_TRACE(number);
    std::vector<uint64_t> sectors;
    for (const Kept& record : kept) {
      if (record.number == number) {
        sectors.push_back(record.sector);
      }
    }
    EXPECT_EQ(sectorsOf(*index, number), sectors);
    // Records have sequences 1 to 3, so 0 asks for any and 4 never matches, which tests the
    // fallback to all records of the number.
    for (uint16_t sequence = 0; sequence <= 4; ++sequence) {
      bool anyMatches = false;
      for (const Kept& record : kept) {
        anyMatches =
            anyMatches || (sequence != 0 && record.number == number && record.sequence == sequence);
      }
      const Kept* expected = nullptr;
      for (const Kept& record : kept) {
        // The sequence filters only when some record of this number matches it. The strict
        // comparison keeps the earlier record on a tie, and `kept` is in sector order, so the
        // first on the disk wins.
        if (record.number == number && (!anyMatches || record.sequence == sequence) &&
            (expected == nullptr ||
             stretchLengths[record.stretch] > stretchLengths[expected->stretch])) {
          expected = &record;
        }
      }
      std::optional<IndexedRecord> chosen = chosenOf(*index, number, sequence);
      ASSERT_EQ(chosen.has_value(), expected != nullptr) << sequence;
      if (expected == nullptr) {
        continue;
      }
      EXPECT_EQ(indexedSector(*chosen), expected->sector) << sequence;
      EXPECT_EQ(chosen->sequence, expected->sequence) << sequence;
      EXPECT_EQ(chosen->baseNumber, expected->baseNumber) << sequence;
      EXPECT_EQ(chosen->flags,
                expected->baseNumber != 0 ? kRecordInUse | kIndexedExtension : kRecordInUse)
          << sequence;
      EXPECT_EQ(indexedStretchLength(*index, *chosen), stretchLengths[expected->stretch]);
      // The visit asks for no sequence, so its expected list comes from the rounds with sequence
      // 0; the outer loop already puts it in order of number.
      if (sequence == 0) {
        visitedExpected.push_back({number, expected->sector});
      }
    }
  }
  EXPECT_EQ(visitedOf(*index), visitedExpected);
}

// The pass feeds records in the order of their sectors; one fed again at or
// before the last one taken is refused rather than breaking that order.
TEST(RecordIndex, RefusesARecordOutOfTheOrderOfTheSectors) {
  IndexPtr index(createRecordIndex());
  Bytes first = numbered(1);
  Bytes second = numbered(2);
  // The return value stays true for a refused record; only this optional output tells whether it
  // was taken in.
  bool indexed = false;
  ASSERT_TRUE(indexRecordBytes(*index, first.data(), 1024, 100, &indexed));
  EXPECT_TRUE(indexed);
  ASSERT_TRUE(indexRecordBytes(*index, second.data(), 1024, 100, &indexed));
  EXPECT_FALSE(indexed);
  ASSERT_TRUE(indexRecordBytes(*index, second.data(), 1024, 50, &indexed));
  EXPECT_FALSE(indexed);
  // The refused calls must leave the last sector taken at 100, so record 2 at 102 is accepted and
  // continues record 1's stretch, giving the length of 2 checked below.
  ASSERT_TRUE(indexRecordBytes(*index, second.data(), 1024, 102, &indexed));
  EXPECT_TRUE(indexed);
  ASSERT_TRUE(finishRecordIndex(*index));
  EXPECT_EQ(sectorsOf(*index, 2), (std::vector<uint64_t>{102}));
  EXPECT_EQ(indexedStretchLength(*index, *chosenOf(*index, 2)), 2u);
}

}  // namespace
