// Run-list decoding, and the lifetimes of records, cursors and readers.
#include "ntfs/run_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ntfs/attribute.h"
#include "ntfs/mft_record.h"
#include "tests/ntfs/ntfs_test_support.h"
#include "tests/support/ntfs_builder.h"

namespace {

// A copy of the reader's fields for one run, since the reader overwrites them on the next. The
// defaulted comparison lets whole vectors be compared at once.
struct DecodedRun {
  uint64_t lcn;
  uint64_t length;
  bool sparse;
  bool operator==(const DecodedRun&) const = default;
};

// Lets GoogleTest print runs readably when a comparison fails. It must stay in the namespace of
// DecodedRun to be found.
std::ostream& operator<<(std::ostream& out, const DecodedRun& run) {
  return out << "{lcn " << run.lcn << ", length " << run.length << (run.sparse ? ", sparse}" : "}");
}

// Every run the reader yields, and then one more call that must fail and
// leave the fields on the last run.
std::vector<DecodedRun> decode(RunReader& reader) {
  std::vector<DecodedRun> runs;
  // The cap of 64 keeps a reader that never reports an end from hanging the test; the extra
  // nextRun below is then likely to expose it.
  for (bool more = reader.firstRun(); more && runs.size() < 64; more = reader.nextRun()) {
    runs.push_back(DecodedRun{reader.lcn, reader.runLength, reader.sparse});
  }
  // A list without runs must leave the fields at zero, as there is no last run to stay on.
  DecodedRun last = runs.empty() ? DecodedRun{0, 0, false} : runs.back();
  // Taken after the loop's own failed call, so what is checked is that failing again does not move
  // the position.
  uint32_t position = reader.position;
  EXPECT_FALSE(reader.nextRun());
  EXPECT_EQ((DecodedRun{reader.lcn, reader.runLength, reader.sparse}), last);
  EXPECT_EQ(reader.position, position);
  return runs;
}

// The runs of `list` placed at the very end of a buffer of filler bytes, so
// that a list without its end marker is cut by the buffer's end.
std::vector<DecodedRun> decodeAtEnd(const Bytes& list) {
  // The list starts at offset 64, not 0, so a reader that ignored its start offset would decode
  // filler instead.
  Bytes buffer(64 + list.size(), 0xEE);
  for (size_t i = 0; i < list.size(); ++i) {
    buffer[64 + i] = list[i];
  }
  uint8_t* block = blockOf(buffer);
  RunReader reader(block, static_cast<uint32_t>(buffer.size()), 64);
  // The reader has its own hold on the block, so the caller's can go before any decoding.
  blockRelease(block);
  return decode(reader);
}

// Also stands for -1 in 64-bit wrapping arithmetic, which the negative offset cases rely on.
constexpr uint64_t kAllOnes = ~static_cast<uint64_t>(0);

// In a run's header byte the low digit counts the length bytes and the high digit the offset
// bytes, both little-endian. 21 18 34 01 is thus 0x18 = 24 clusters at 0x0134 = 308. Offsets are
// signed steps from the run before: F0 is -16, which leads from 32 to 16. Lengths are unsigned, so
// 80 is 128. A hole is a header with no offset bytes, not an offset of zero. The three-byte step
// 00 00 80 is sign-extended to -0x800000, which wraps to kAllOnes - 0x7FFFFF.
TEST(RunReader, DecodesRunLists) {
  struct Case {
    const char* name;
    Bytes list;
    std::vector<DecodedRun> runs;
  };
  const Case cases[] = {
      {"one run", {0x21, 0x18, 0x34, 0x01, 0x00}, {{308, 24, false}}},
      {"negative delta",
       {0x11, 0x30, 0x20, 0x11, 0x10, 0xF0, 0x00},
       {{32, 48, false}, {16, 16, false}}},
      {"sparse run without offset bytes", {0x01, 0x80, 0x00}, {{0, 128, true}}},
      {"a zero offset byte is cluster 0, not a hole", {0x11, 0x05, 0x00, 0x00}, {{0, 5, false}}},
      {"sparse run keeps the lcn",
       {0x21, 0x18, 0x34, 0x01, 0x01, 0x04, 0x00},
       {{308, 24, false}, {308, 4, true}}},
      {"zero offset of two bytes", {0x21, 0x05, 0x00, 0x00, 0x00}, {{0, 5, false}}},
      {"zero step after a run stays on its cluster",
       {0x21, 0x18, 0x34, 0x01, 0x11, 0x04, 0x00, 0x00},
       {{308, 24, false}, {308, 4, false}}},
      {"run of no clusters", {0x11, 0x00, 0x05, 0x00}, {{5, 0, false}}},
      {"length field of 0 refused", {0x21, 0x18, 0x34, 0x01, 0x10, 0x05, 0x00}, {{308, 24, false}}},
      {"length field of 9 refused",
       {0x21, 0x18, 0x34, 0x01, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00},
       {{308, 24, false}}},
      {"offset field of 9 refused",
       {0x21, 0x18, 0x34, 0x01, 0x91, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00},
       {{308, 24, false}}},
      {"eight-byte length and offset",
       {0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x00},
       {{1, kAllOnes, false}}},
      {"eight-byte negative offset wraps",
       {0x81, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
       {{kAllOnes, 2, false}}},
      {"three-byte negative offset",
       {0x31, 0x01, 0x00, 0x00, 0x80, 0x00},
       {{kAllOnes - 0x7FFFFF, 1, false}}},
      {"three-byte offset with the top bit clear",
       {0x31, 0x01, 0xFF, 0xFF, 0x7F, 0x00},
       {{0x7FFFFF, 1, false}}},
      {"empty list", {0x00}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeAtEnd(c.list), c.runs);
  }
}

// A run counts only if all its bytes lie inside the buffer. With 21 18 34 one of two offset bytes
// is missing, so nothing is yielded, not even the length already read. Runs before the cut stay
// valid, and a missing end marker is no error when the buffer ends right after a run.
TEST(RunReader, StopsAtTheEndOfTheBuffer) {
  struct Case {
    const char* name;
    Bytes list;  // the last bytes of the buffer
    std::vector<DecodedRun> runs;
  };
  const Case cases[] = {
      {"no end marker", {0x21, 0x18, 0x34, 0x01}, {{308, 24, false}}},
      {"offset field cut", {0x21, 0x18, 0x34}, {}},
      {"length field cut", {0x21, 0x18, 0x34, 0x01, 0x44, 0x01, 0x02}, {{308, 24, false}}},
      {"eight-byte fields cut", {0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, {}},
      {"header alone", {0x11}, {}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeAtEnd(c.list), c.runs);
  }
}

TEST(RunReader, FirstRunStartsOverAndNextRunNeedsIt) {
  // Two runs: 24 clusters at 308, then 48 clusters a step of 32 further on, at 340.
  Bytes list = {0x21, 0x18, 0x34, 0x01, 0x11, 0x30, 0x20, 0x00};
  uint8_t* block = blockOf(list);
  RunReader reader(block, static_cast<uint32_t>(list.size()), 0);
  blockRelease(block);
  EXPECT_FALSE(reader.nextRun());  // no position before firstRun
  ASSERT_TRUE(reader.firstRun());
  ASSERT_TRUE(reader.nextRun());
  EXPECT_EQ(reader.lcn, 308u + 32);
  // Starting over must also reset the cluster the steps add to; otherwise the first step would
  // give 340 + 308 = 648.
  ASSERT_TRUE(reader.firstRun());
  EXPECT_EQ(reader.lcn, 308u);
  EXPECT_EQ(reader.runLength, 24u);
}

// ---- Readers made from records ------------------------------------------

struct RecordOnImage {
  TempDir directory;
  VolumeBuilder volume;
  VolumeFixture partition;
  DriveSession drive;

  explicit RecordOnImage(const Bytes& record)
      : volume(directory.file("disk.img"), 1024, 63, 2, 600),
        partition(63, 2, 600),
        drive(volume.path()) {
    volume.putRecord(0, record);
  }
  // Each call reads the record from the image again and gives the caller a separate object. The
  // check is an EXPECT because ASSERT macros do not compile in a function that returns a value.
  std::unique_ptr<MftRecord> load() {
    std::unique_ptr<MftRecord> record(new MftRecord(*partition));
    EXPECT_TRUE(record->loadRecord(volume.recordSector(0), drive.drive()));
    return record;
  }
};

Bytes fileWithRuns(const Bytes& runs) {
  RecordBuilder record;
  record.fileName(5, u"runs");
  record.data(runs, 4096);
  return record.finish();
}

TEST(CreateRunReader, ReadsTheRunListOfTheCursorsAttribute) {
  // The pairs are length and step, and a step of 0 makes a hole here. The hole keeps cluster 308,
  // so the last run starts at 308 - 100 = 208.
  RecordOnImage image(fileWithRuns(runList({{24, 308}, {4, 0}, {16, -100}})));
  std::unique_ptr<MftRecord> record = image.load();
  std::unique_ptr<AttributeCursor> cursor = findAttribute(*record, kAttributeData, nullptr);
  ASSERT_TRUE(cursor);
  std::unique_ptr<RunReader> reader = createRunReader(*cursor);
  ASSERT_TRUE(reader);
  EXPECT_EQ(decode(*reader),
            (std::vector<DecodedRun>{{308, 24, false}, {308, 4, true}, {208, 16, false}}));
}

TEST(CreateRunReader, RunListOffsetPastTheBufferYieldsNoRun) {
  RecordBuilder builder;
  builder.fileName(5, u"runs");
  uint32_t data = builder.nonResident(kAttributeData, runList({{1, 1}}), 512);
  // The field is patched while the record is still unprotected, and protectRecord comes last so
  // that it works on the final bytes.
  Bytes bytes = builder.unprotected();
  // Offset 0x20 of a non-resident attribute header holds the 16-bit offset of its run list; 0xFFF0
  // points far beyond the record.
  putLe16(bytes, data + 0x20, 0xFFF0);
  protectRecord(bytes, 1);
  RecordOnImage image(bytes);
  // The loaded record is a temporary that dies at the end of this statement; the cursor goes on
  // with its own hold on the buffer.
  std::unique_ptr<AttributeCursor> cursor = findAttribute(*image.load(), kAttributeData, nullptr);
  ASSERT_TRUE(cursor);
  // Creating the reader still succeeds: the bad offset shows only when the first run is asked for.
  std::unique_ptr<RunReader> reader = createRunReader(*cursor);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->firstRun());
}

// Records, cursors and readers each hold the record buffer: any of them may
// go first, and what is left still reads the bytes (AddressSanitizer builds
// catch a block freed too early).
TEST(Ownership, RecordCursorAndReaderMayGoInAnyOrder) {
  enum Part { kRecord, kCursor, kReader };
  // All six orders of three objects, so each holder gets to be the first, the middle and the last
  // to go.
  const std::vector<std::vector<Part>> orders = {
      {kRecord, kCursor, kReader}, {kRecord, kReader, kCursor}, {kCursor, kRecord, kReader},
      {kCursor, kReader, kRecord}, {kReader, kRecord, kCursor}, {kReader, kCursor, kRecord},
  };
  RecordOnImage image(fileWithRuns(runList({{24, 308}})));
  for (const std::vector<Part>& order : orders) {
    // Each order destroys all three objects, so each starts from a newly loaded record.
    std::unique_ptr<MftRecord> record = image.load();
    std::unique_ptr<AttributeCursor> cursor = findAttribute(*record, kAttributeData, nullptr);
    ASSERT_TRUE(cursor);
    std::unique_ptr<RunReader> reader = createRunReader(*cursor);
    ASSERT_TRUE(reader);
    for (Part part : order) {
      if (part == kRecord) {
        record.reset();
      } else if (part == kCursor) {
        cursor.reset();
      } else {
        reader.reset();
      }
      // The survivors are used after every single step, not just at the end, so that a buffer
      // freed one release too early is touched at once.
      if (cursor) {
        EXPECT_EQ(cursor->header().le32(0), kAttributeData);
      }
      if (reader) {
        // Starting over with firstRun lets the same reader be checked again after the next step.
        ASSERT_TRUE(reader->firstRun());
        EXPECT_EQ(reader->lcn, 308u);
      }
    }
  }
}

}  // namespace
