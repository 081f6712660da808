// Attribute lookup: the walk of one record buffer, resident values, and
// the way through resident attribute lists into other records.
#include "ntfs/attribute.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "ntfs/mft_map.h"
#include "ntfs/mft_record.h"
#include "ntfs/run_list.h"
#include "tests/ntfs/ntfs_test_support.h"
#include "tests/support/ntfs_builder.h"

namespace {

// ---- The walk of one buffer ---------------------------------------------

struct Attribute {
  uint32_t type;
  uint32_t length;
};

// A buffer of `size` bytes whose header names `first` as the first
// attribute, with the given attribute headers one after the other from there.
Bytes walkBuffer(const std::vector<Attribute>& attributes, uint32_t size = 512,
                 uint16_t first = 0x38) {
  Bytes buffer(size, 0);
  putLe16(buffer, 0x14, first);
  size_t at = first;
  for (const Attribute& attribute : attributes) {
    putLe32(buffer, at, attribute.type);
    putLe32(buffer, at + 4, attribute.length);
    at += attribute.length;
  }
  return buffer;
}

ByteView viewOf(const Bytes& bytes) {
  return ByteView{bytes.data(), static_cast<uint32_t>(bytes.size())};
}

TEST(WalkAttributes, FindsTheFirstOfATypeWithinTheBounds) {
  struct Case {
    const char* name;
    Bytes buffer;
    uint32_t expected;
  };
  Bytes wrapping = walkBuffer({{0x10, 0xFFFFFFF0}});
  putLe32(wrapping, 0x28, 0x80);  // where a 32-bit sum would land
  putLe32(wrapping, 0x2C, 0x18);
  Bytes stuck = walkBuffer({{0x10, 0x18}, {0x80, 0x18}});
  putLe32(stuck, 0x38 + 4, 0);  // the first length is 0: the walk cannot move on
  const Case cases[] = {
      {"after other types", walkBuffer({{0x10, 0x60}, {0x30, 0x68}, {0x80, 0x18}, {0x80, 0x18}}),
       0x38 + 0x60 + 0x68},
      {"behind the end marker", walkBuffer({{0x10, 0x60}, {kAttributeEnd, 8}, {0x80, 0x18}}), 0},
      {"begins 17 bytes before the end", walkBuffer({{0x10, 495 - 0x38}, {0x80, 17}}), 495},
      {"begins 16 bytes before the end", walkBuffer({{0x10, 496 - 0x38}, {0x80, 16}}), 0},
      {"behind a length of 0", stuck, 0},
      {"behind a length past the buffer", wrapping, 0},
      {"first-attribute offset past the buffer", walkBuffer({}, 512, 0xFFFF), 0},
      {"attributes from 0x30", walkBuffer({{0x30, 0x68}, {0x80, 0x18}}, 512, 0x30), 0x30 + 0x68},
      {"a whole cluster walked", walkBuffer({{0x10, 1000}, {0x80, 0x18}}, 4096), 0x38 + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findInRecord(viewOf(c.buffer), 0x80), c.expected);
  }
}

TEST(WalkAttributes, NextStepsOverTheCurrentAttribute) {
  Bytes buffer = walkBuffer({{0x80, 0x18}, {0x30, 0x68}, {0x80, 0x20}, {0x80, 0}});
  ByteView view = viewOf(buffer);
  EXPECT_EQ(findNextInRecord(view, 0x38, 0x80), 0x38u + 0x18 + 0x68);
  EXPECT_EQ(findNextInRecord(view, 0x38 + 0x18 + 0x68, 0x80), 0x38u + 0x18 + 0x68 + 0x20);
  // The last one has a length of 0: nothing comes after it.
  EXPECT_EQ(findNextInRecord(view, 0x38 + 0x18 + 0x68 + 0x20, 0x80), 0u);
  // The skip does not compare the type of the attribute it starts on.
  EXPECT_EQ(walkAttributes(view, 0x38, 0x80, true), 0x38u + 0x18 + 0x68);
  EXPECT_EQ(walkAttributes(view, 0x38, 0x80, false), 0x38u);
}

// ---- Cursors and resident values ----------------------------------------

TEST(AttributeCursor, ResidentValueIsBoundedByTheBuffer) {
  struct Case {
    const char* name;
    uint32_t attribute;  // where the attribute begins in a 512-byte buffer
    uint16_t valueOffset;
    uint32_t valueLength;
    bool readable;
  };
  const Case cases[] = {
      {"inside", 0x38, 0x18, 0x20, true},
      {"empty value", 0x38, 0x18, 0, true},
      {"ending at the buffer's end", 0x38, 0x18, 512 - 0x38 - 0x18, true},
      {"one byte past the end", 0x38, 0x18, 512 - 0x38 - 0x18 + 1, false},
      {"offset past the end", 0x38, 0xFFF0, 1, false},
      {"length that would wrap", 0x38, 0x18, 0xFFFFFFF8, false},
      {"header cut by the end", 512 - 20, 0x18, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer(512, 0x77);
    if (c.attribute + 0x16 <= buffer.size()) {
      putLe32(buffer, c.attribute + 0x10, c.valueLength);
      putLe16(buffer, c.attribute + 0x14, c.valueOffset);
    }
    uint8_t* block = blockOf(buffer);
    AttributeCursor cursor(block, 512, c.attribute);
    blockRelease(block);  // the cursor holds its own reference
    ByteView value;
    ASSERT_EQ(cursor.residentValue(value), c.readable);
    if (c.readable) {
      EXPECT_EQ(value.bytes, cursor.data + c.attribute + c.valueOffset);
      EXPECT_EQ(value.size, c.valueLength);
      EXPECT_EQ(cursor.residentLength(), c.valueLength);
    }
  }
}

TEST(AttributeCursor, ResidentLengthOfACutHeaderIsZero) {
  Bytes buffer(512, 0xFF);
  uint8_t* block = blockOf(buffer);
  AttributeCursor cursor(block, 512, 512 - 17);
  blockRelease(block);
  EXPECT_EQ(cursor.residentLength(), 0u);
  EXPECT_EQ(cursor.header().size, 17u);
}

// ---- Lookup in loaded records -------------------------------------------

constexpr uint32_t kFirstSector = 63;
constexpr uint32_t kMftOffset = 600;

std::string text(ByteView value) { return std::string(value.bytes, value.bytes + value.size); }

Bytes content(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One attribute list entry: type, the 48-bit record number and sequence number.
Bytes listEntry(uint32_t type, uint64_t record, uint16_t sequence = 1) {
  Bytes entry(0x20, 0);
  putLe32(entry, 0x00, type);
  putLe16(entry, 0x04, 0x20);
  entry[0x07] = 0x1A;
  putLe32(entry, 0x10, static_cast<uint32_t>(record));
  putLe16(entry, 0x14, static_cast<uint16_t>(record >> 32));
  putLe16(entry, 0x16, sequence);
  return entry;
}

Bytes listOf(const std::vector<Bytes>& entries) {
  Bytes list;
  for (const Bytes& entry : entries) {
    list.insert(list.end(), entry.begin(), entry.end());
  }
  return list;
}

// A record with a name, and a $DATA holding `data` unless it is empty.
Bytes dataRecord(const std::string& data, const std::vector<Bytes>& list = {}) {
  RecordBuilder record;
  if (!list.empty()) {
    record.resident(kAttributeList, listOf(list));
  }
  record.fileName(5, u"part");
  if (!data.empty()) {
    record.data(content(data));
  }
  return record.finish();
}

// A small volume with records at firstSector + mftOffset + 2n, read as drive 0.
class ListVolume {
 public:
  ListVolume()
      : volume_(directory_.file("disk.img"), 2048, kFirstSector, 2, kMftOffset),
        partition_(kFirstSector, 2, kMftOffset),
        drive_(volume_.path()) {}

  void put(uint64_t record, const Bytes& bytes) const { volume_.putRecord(record, bytes); }
  void putAt(uint64_t sector, const Bytes& bytes) const {
    volume_.image().writeSector(sector, bytes);
  }
  uint64_t sectorOf(uint64_t record) const { return volume_.recordSector(record); }
  Volume& partition() const { return *partition_; }
  HANDLE drive() const { return drive_.drive(); }

  std::unique_ptr<MftRecord> load(uint64_t record) const {
    std::unique_ptr<MftRecord> loaded(new MftRecord(*partition_));
    EXPECT_TRUE(loaded->loadRecord(sectorOf(record), drive_.drive()));
    return loaded;
  }

  // The value of the first $DATA of `record`, or "(none)".
  std::string findData(uint64_t record, HANDLE drive) const {
    std::unique_ptr<AttributeCursor> cursor = findAttribute(*load(record), kAttributeData, drive);
    if (!cursor) {
      return "(none)";
    }
    ByteView value;
    EXPECT_TRUE(cursor->residentValue(value));
    return text(value);
  }
  std::string findData(uint64_t record) const { return findData(record, drive()); }

 private:
  TempDir directory_;
  VolumeBuilder volume_;
  VolumeFixture partition_;
  DriveSession drive_;
};

TEST(FindAttribute, WalksFromTheHeadersFirstAttributeOffset) {
  struct Case {
    const char* name;
    uint16_t firstAttribute;
    uint16_t updateSequenceOffset;
  };
  for (const Case& c : {Case{"NTFS 3.1, attributes at 0x38", 0x38, 0x30},
                        Case{"NTFS 3.0, attributes at 0x30", 0x30, 0x2A}}) {
    SCOPED_TRACE(c.name);
    ListVolume volume;
    RecordBuilder record(1, c.firstAttribute, c.updateSequenceOffset);
    uint32_t name = record.resident(kAttributeFileName, fileNameValue(5, u"both", 1));
    record.data(Bytes(700, 0x33));  // the name's neighbour reaches into the second stride
    volume.put(7, record.finish());
    std::unique_ptr<MftRecord> loaded = volume.load(7);
    std::unique_ptr<AttributeCursor> cursor = findAttribute(*loaded, kAttributeFileName, nullptr);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->attribute, name);
    ByteView value;
    ASSERT_TRUE(cursor->residentValue(value));
    EXPECT_EQ(Bytes(value.bytes, value.bytes + value.size), fileNameValue(5, u"both", 1));
    std::unique_ptr<AttributeCursor> data = findAttribute(*loaded, kAttributeData, nullptr);
    ASSERT_TRUE(data);
    ASSERT_TRUE(data->residentValue(value));
    EXPECT_EQ(Bytes(value.bytes, value.bytes + value.size), Bytes(700, 0x33));
  }
}

TEST(FindAttribute, NextAttributeStaysInTheRecordBuffer) {
  ListVolume volume;
  RecordBuilder base;
  base.resident(kAttributeList, listOf({listEntry(kAttributeFileName, 31)}));
  base.fileName(5, u"LONGNA~1", 2);
  base.fileName(5, u"long name", 1);
  volume.put(30, base.finish());
  RecordBuilder other;
  other.fileName(5, u"elsewhere", 1);
  volume.put(31, other.finish());

  std::unique_ptr<AttributeCursor> cursor =
      findAttribute(*volume.load(30), kAttributeFileName, volume.drive());
  ASSERT_TRUE(cursor);
  uint32_t first = cursor->attribute;
  ASSERT_TRUE(cursor->nextAttribute(kAttributeFileName));
  uint32_t second = cursor->attribute;
  EXPECT_GT(second, first);
  EXPECT_FALSE(cursor->nextAttribute(kAttributeFileName));
  EXPECT_EQ(cursor->attribute, second);
}

TEST(FindAttribute, FollowsTheListAsDecided) {
  struct Case {
    const char* name;
    std::function<void(const ListVolume&)> build;  // writes record 30 and what it names
    bool withDrive;
    std::string expected;
  };
  const Case cases[] = {
      {"found in the record itself first",
       [](const ListVolume& v) {
         v.put(30, dataRecord("own", {listEntry(kAttributeData, 31)}));
         v.put(31, dataRecord("other"));
       },
       true, "own"},
      {"named record holds it",
       [](const ListVolume& v) {
         v.put(30,
               dataRecord("", {listEntry(kAttributeFileName, 30), listEntry(kAttributeData, 31)}));
         v.put(31, dataRecord("other"));
       },
       true, "other"},
      {"no drive: only the record itself",
       [](const ListVolume& v) {
         v.put(30, dataRecord("", {listEntry(kAttributeData, 31)}));
         v.put(31, dataRecord("other"));
       },
       false, "(none)"},
      {"first matching entry whose record loads is final",
       [](const ListVolume& v) {
         v.put(30, dataRecord("", {listEntry(kAttributeData, 31), listEntry(kAttributeData, 32)}));
         v.put(31, dataRecord(""));
         v.put(32, dataRecord("late"));
       },
       true, "(none)"},
      {"entries whose record fails to load are passed over",
       [](const ListVolume& v) {
         v.put(30, dataRecord("", {listEntry(kAttributeData, 33), listEntry(kAttributeData, 34),
                                   listEntry(kAttributeData, 32)}));
         Bytes badSequence = dataRecord("broken");
         badSequence[1022] ^= 0xFF;
         v.put(34, badSequence);  // record 33 stays zeros: no "FILE"
         v.put(32, dataRecord("late"));
       },
       true, "late"},
      {"non-resident list read from its cluster",
       [](const ListVolume& v) {
         RecordBuilder base;
         base.nonResident(kAttributeList, runList({{1, 100}}), 0x20);
         base.fileName(5, u"base");
         v.put(30, base.finish());
         Bytes list = listOf({listEntry(kAttributeData, 31)});
         list.resize(512, 0);
         v.putAt(kFirstSector + 100 * 2, list);
         v.put(31, dataRecord("other"));
       },
       true, "other"},
      {"non-resident list read no further than its data size",
       [](const ListVolume& v) {
         RecordBuilder base;
         base.nonResident(kAttributeList, runList({{1, 100}}), 0x20);
         base.fileName(5, u"base");
         v.put(30, base.finish());
         Bytes list = listOf({listEntry(kAttributeFileName, 30), listEntry(kAttributeData, 31)});
         list.resize(512, 0);
         v.putAt(kFirstSector + 100 * 2, list);
         v.put(31, dataRecord("beyond the size"));
       },
       true, "(none)"},
      {"non-resident list whose cluster can't be read",
       [](const ListVolume& v) {
         RecordBuilder base;
         base.nonResident(kAttributeList, runList({{1, 1000000}}), 0x20);
         base.fileName(5, u"base");
         v.put(30, base.finish());
         v.put(31, dataRecord("other"));
       },
       true, "(none)"},
      {"list naming its own record",
       [](const ListVolume& v) { v.put(30, dataRecord("", {listEntry(kAttributeData, 30)})); },
       true, "(none)"},
      {"lists leading back to the first record",
       [](const ListVolume& v) {
         v.put(30, dataRecord("", {listEntry(kAttributeData, 31)}));
         v.put(31, dataRecord("", {listEntry(kAttributeData, 30)}));
       },
       true, "(none)"},
      {"eight records deep",
       [](const ListVolume& v) {
         for (uint64_t n = 30; n < 37; ++n) {
           v.put(n, dataRecord("", {listEntry(kAttributeData, n + 1)}));
         }
         v.put(37, dataRecord("deep"));
       },
       true, "deep"},
      {"nine records deep",
       [](const ListVolume& v) {
         for (uint64_t n = 30; n < 38; ++n) {
           v.put(n, dataRecord("", {listEntry(kAttributeData, n + 1)}));
         }
         v.put(38, dataRecord("too deep"));
       },
       true, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListVolume volume;
    c.build(volume);
    EXPECT_EQ(volume.findData(30, c.withDrive ? volume.drive() : nullptr), c.expected);
  }
}

TEST(FindAttribute, HostileListsEndTheLookup) {
  struct Case {
    const char* name;
    std::function<void(Bytes& entries)> damageEntries;
    std::function<void(Bytes& record, uint32_t list)> damageRecord;
    std::string expected;
  };
  auto none = [](Bytes&) {};
  auto noRecordDamage = [](Bytes&, uint32_t) {};
  const Case cases[] = {
      {"intact", none, noRecordDamage, "late"},
      {"entry length 0", [](Bytes& e) { putLe16(e, 0x04, 0); }, noRecordDamage, "(none)"},
      {"entry length 0 before a good entry",
       [](Bytes& e) {
         Bytes good = e;
         putLe16(e, 0x04, 0);
         e.insert(e.end(), good.begin(), good.end());
       },
       noRecordDamage, "(none)"},
      {"entry reaching past the list", [](Bytes& e) { putLe16(e, 0x04, 0x28); }, noRecordDamage,
       "(none)"},
      {"entry too short for its fields", [](Bytes& e) { e.resize(0x10); }, noRecordDamage,
       "(none)"},
      {"list value offset past the buffer", none,
       [](Bytes& r, uint32_t list) { putLe16(r, list + 0x14, 0xFFF0); }, "(none)"},
      {"list length past the buffer", none,
       [](Bytes& r, uint32_t list) { putLe32(r, list + 0x04, 0xFFFFFFF0); }, "late"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListVolume volume;
    Bytes entries = listEntry(kAttributeData, 32);
    c.damageEntries(entries);
    if (entries.size() < 0x20) {
      putLe16(entries, 0x04, static_cast<uint16_t>(entries.size()));
    }
    RecordBuilder base;
    base.fileName(5, u"base");
    uint32_t list = base.resident(kAttributeList, entries);
    Bytes bytes = base.unprotected();
    // The list attribute's own length ends right behind the entries.
    putLe32(bytes, list + 0x04, static_cast<uint32_t>(0x18 + entries.size()));
    c.damageRecord(bytes, list);
    protectRecord(bytes, 1);
    volume.put(30, bytes);
    volume.put(32, dataRecord("late"));
    EXPECT_EQ(volume.findData(30), c.expected);
  }
}

// A damaged record whose first $DATA's value or run list reaches into the
// attribute after it: what lies there belongs to that attribute, so the
// value and the runs are refused rather than read from its bytes. The next
// attribute is a named $DATA whose value holds a run list of its own.
TEST(AttributeBounds, ValuesAndRunListsEndWithTheirAttribute) {
  const Bytes nextRuns = {0x11, 0x01, 0x05, 0x00};  // one cluster at 5
  enum class Change { kNone, kValueOneByteLonger, kRunListInNext, kRunCrossingTheEnd };
  struct Case {
    const char* name;
    bool resident;
    Change change;
    bool readable;  // the value is read, or the run list yields a run
  };
  const Case cases[] = {
      {"a value that fills its attribute", true, Change::kNone, true},
      {"a value one byte into the next attribute", true, Change::kValueOneByteLonger, false},
      {"a run list inside its attribute", false, Change::kNone, true},
      {"a run list offset into the next attribute", false, Change::kRunListInNext, false},
      {"a run that crosses into the next attribute", false, Change::kRunCrossingTheEnd, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordBuilder builder;
    builder.fileName(5, u"bounds");
    uint32_t first = c.resident ? builder.resident(kAttributeData, content("01234567"))
                                : builder.nonResident(kAttributeData, runList({{1, 1}}), 512);
    builder.resident(kAttributeData, nextRuns, u"next");
    Bytes bytes = builder.unprotected();
    uint32_t length = bytes[first + 4] | bytes[first + 5] << 8;
    uint32_t next = first + length;
    if (c.change == Change::kValueOneByteLonger) {
      putLe32(bytes, first + 0x10, length - 0x18 + 1);
    } else if (c.change == Change::kRunListInNext) {
      uint32_t nextValue = bytes[next + 0x14] | bytes[next + 0x15] << 8;
      putLe16(bytes, first + 0x20, static_cast<uint16_t>(length + nextValue));
    } else if (c.change == Change::kRunCrossingTheEnd) {
      // One length byte and two offset bytes from the last two of the
      // attribute: the offset's high byte is the next attribute's first.
      bytes[next - 2] = 0x21;
      bytes[next - 1] = 0x01;
      putLe16(bytes, first + 0x20, static_cast<uint16_t>(length - 2));
    }
    protectRecord(bytes, 1);
    ListVolume volume;
    volume.put(30, bytes);
    std::unique_ptr<MftRecord> record = volume.load(30);
    std::unique_ptr<AttributeCursor> data = findAttribute(*record, kAttributeData, nullptr);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->header().size, length);
    if (c.resident) {
      ByteView value;
      EXPECT_EQ(data->residentValue(value), c.readable);
    } else {
      std::unique_ptr<RunReader> runs = createRunReader(*data);
      ASSERT_TRUE(runs);
      EXPECT_EQ(runs->firstRun(), c.readable);
    }
  }
}

TEST(FindAttribute, ListEntriesCarry48BitRecordNumbers) {
  ListVolume volume;
  // Bytes 0x10 to 0x17: record 26, sequence number 3.
  Bytes entry = listEntry(kAttributeData, 0);
  const uint8_t number[] = {0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00};
  std::copy(std::begin(number), std::end(number), entry.begin() + 0x10);
  volume.put(30, dataRecord("", {entry}));
  ASSERT_EQ(volume.sectorOf(26), 715u);
  EXPECT_EQ(recordSector(volume.partition(), 26), 715u);
  volume.putAt(715, dataRecord("twenty-six"));
  EXPECT_EQ(volume.findData(30), "twenty-six");
}

TEST(FindAttribute, TheSixthByteOfARecordNumberCounts) {
  ListVolume volume;
  Bytes entry = listEntry(kAttributeData, 0);
  const uint8_t number[] = {0x23, 0x01, 0x00, 0x00, 0x01, 0x00};
  std::copy(std::begin(number), std::end(number), entry.begin() + 0x10);
  volume.put(30, dataRecord("", {entry}));
  // Record 2^32 + 291 lies where an MFT extent places it; record 291 elsewhere.
  const uint64_t high = (static_cast<uint64_t>(1) << 32) + 291;
  Volume& partition = volume.partition();
  partition.mftMap.extents = static_cast<MftExtent*>(malloc(sizeof(MftExtent)));
  partition.mftMap.extents[0] = MftExtent{high, 500, 1};
  partition.mftMap.count = 1;
  ASSERT_EQ(recordSector(partition, high), kFirstSector + 500u * 2);
  volume.putAt(kFirstSector + 500 * 2, dataRecord("high"));
  volume.put(291, dataRecord("low"));
  EXPECT_EQ(volume.findData(30), "high");
}

}  // namespace
