// Record positions through the MFT's own extents, taken from record 0 of
// crafted volumes.
#include "ntfs/mft_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "ntfs/attribute.h"
#include "ntfs/error_codes.h"
#include "ntfs/mft_record.h"
#include "ntfs/record_index.h"
#include "tests/ntfs/ntfs_test_support.h"
#include "tests/support/ntfs_builder.h"

namespace {

constexpr uint32_t kFirstSector = 63;
constexpr uint64_t kImageSectors = 8192;

// Record 0 of a volume: named "$MFT", its unnamed $DATA on the given runs.
Bytes mftRecord(const Bytes& runs) {
  RecordBuilder record;
  record.standardInformation({}, 6);
  record.fileName(5, u"$MFT", 3);
  record.data(runs, 64 * 1024);
  record.nonResident(0xB0, runList({{1, 299}}), 8);  // $BITMAP
  return record.finish();
}

Bytes namedRecord(const std::u16string& name) {
  RecordBuilder record;
  record.fileName(5, name, 1);
  return record.finish();
}

// The name of the record at `sector`, or "(none)" when it does not load.
std::u16string nameAt(Volume& partition, HANDLE drive, uint64_t sector) {
  MftRecord record(partition);
  if (!record.loadRecord(sector, drive)) {
    return u"(none)";
  }
  std::unique_ptr<AttributeCursor> name = findAttribute(record, kAttributeFileName, drive);
  ByteView value;
  if (!name || !name->residentValue(value)) {
    return u"(none)";
  }
  std::u16string text;
  for (uint32_t i = 0; i < value.le8(0x40); ++i) {
    text.push_back(static_cast<char16_t>(value.le16(0x42 + 2 * i)));
  }
  return text;
}

struct TestVolume {
  TempDir directory;
  VolumeBuilder volume;
  VolumeFixture partition;
  DriveSession drive;

  TestVolume(uint8_t clusterSectors, uint32_t mftOffset, uint64_t sectors = kImageSectors)
      : volume(directory.file("disk.img"), sectors, kFirstSector, clusterSectors, mftOffset),
        partition(kFirstSector, clusterSectors, mftOffset),
        drive(volume.path()) {}
  void putAt(uint64_t sector, const Bytes& bytes) const {
    volume.image().writeSector(sector, bytes);
  }
};

TEST(MftMap, PlacesRecordsThroughTheExtentsOfRecord0) {
  struct Placement {
    uint64_t record;
    uint64_t sector;
  };
  struct Case {
    const char* name;
    uint8_t clusterSectors;
    uint32_t mftOffset;
    Bytes runs;
    std::vector<Placement> placements;
  };
  const Case cases[] = {
      {"two extents, one record a cluster",
       2,
       600,
       runList({{16, 300}, {16, 700}}),
       {{0, 663},
        {3, 669},
        {15, 693},
        {16, 63 + 2000},
        {20, 63 + 2008},
        {31, 63 + 2030},
        {32, 663 + 64}}},
      {"four records a cluster, a sparse run between",
       8,
       1200,
       runList({{4, 150}, {2, 0}, {4, 350}}),
       {{5, 63 + 1200 + 10},
        {16, 63 + 1200 + 32},
        {17, 1297},
        {24, 63 + 4000},
        {26, 63 + 4004},
        {39, 63 + 503 * 8 + 6},
        {40, 63 + 1200 + 80}}},
      {"two clusters a record, the second extent before the first",
       1,
       600,
       runList({{32, 600}, {64, -400}}),
       {{15, 663 + 30}, {16, 63 + 200}, {17, 63 + 202}, {47, 63 + 262}, {48, 663 + 96}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestVolume v(c.clusterSectors, c.mftOffset);
    v.putAt(kFirstSector + c.mftOffset, mftRecord(c.runs));
    SetLastError(12345);
    ASSERT_TRUE(loadMftMap(*v.partition, v.drive.drive()));
    EXPECT_EQ(GetLastError(), 0u);
    for (const Placement& p : c.placements) {
      SCOPED_TRACE(p.record);
      EXPECT_EQ(recordSector(*v.partition, p.record), p.sector);
    }
    // A record written where the map says is the one that loads.
    const Placement& moved = c.placements[c.placements.size() - 2];
    v.putAt(moved.sector, namedRecord(u"moved"));
    v.putAt(v.volume.recordSector(moved.record), namedRecord(u"contiguous"));
    EXPECT_EQ(nameAt(*v.partition, v.drive.drive(), recordSector(*v.partition, moved.record)),
              u"moved");
  }
}

TEST(MftMap, AttributeListsUseTheMapToo) {
  TestVolume v(2, 600);
  v.putAt(663, mftRecord(runList({{16, 300}, {16, 700}})));
  ASSERT_TRUE(loadMftMap(*v.partition, v.drive.drive()));
  // Record 30's list names record 20, which lies in the second extent.
  RecordBuilder base;
  Bytes entry(0x20, 0);
  putLe32(entry, 0x00, kAttributeFileName);
  putLe16(entry, 0x04, 0x20);
  putLe32(entry, 0x10, 20);
  base.resident(kAttributeList, entry);
  v.putAt(recordSector(*v.partition, 30), base.finish());
  v.putAt(63 + 2008, namedRecord(u"extension"));
  v.putAt(663 + 40, namedRecord(u"wrong"));
  EXPECT_EQ(nameAt(*v.partition, v.drive.drive(), recordSector(*v.partition, 30)), u"extension");
}

TEST(MftMap, Record0IsKnownByItsPlaceAndNumberNotByItsName) {
  struct Case {
    const char* name;
    std::function<Bytes()> record0;
    bool taken;
    DWORD error;
  };
  const Bytes runs = runList({{16, 300}, {16, 700}});
  auto named = [&](const std::u16string& name) {
    return [&runs, name] {
      RecordBuilder r;
      r.fileName(5, name, 3);
      r.data(runs, 4096);
      return r.finish();
    };
  };
  const Case cases[] = {
      {"intact", [&] { return mftRecord(runs); }, true, 0},
      {"destroyed", [] { return Bytes(1024, 0); }, false, ERROR_NTFS_INVALID},
      {"torn second stride",
       [&] {
         Bytes r = mftRecord(runs);
         r[1022] ^= 0xFF;
         return r;
       },
       false, ERROR_NTFS_INVALID},
      {"one damaged byte in the name", named(u"$MFX"), true, 0},
      {"another name", named(u"$MFTMirr"), true, 0},
      {"no name at all",
       [&] {
         RecordBuilder r;
         r.data(runs, 4096);
         return r.finish();
       },
       true, 0},
      {"a record that says it is record 7",
       [&] {
         RecordBuilder r;
         r.number(7).fileName(5, u"$MFT", 3).data(runs, 4096);
         return r.finish();
       },
       false, ERROR_NTFS_INVALID},
      {"resident $DATA",
       [] {
         RecordBuilder r;
         r.fileName(5, u"$MFT", 3);
         r.data(Bytes(16, 1));
         return r.finish();
       },
       false, ERROR_NTFS_INVALID},
      {"only sparse runs",
       [] {
         RecordBuilder r;
         r.fileName(5, u"$MFT", 3);
         r.data(runList({{16, 0}}), 4096);
         return r.finish();
       },
       false, ERROR_NTFS_INVALID},
      {"only a named $DATA",
       [&] {
         RecordBuilder r;
         r.fileName(5, u"$MFT", 3);
         r.nonResident(kAttributeData, runs, 4096, u"alt");
         return r.finish();
       },
       false, ERROR_NTFS_INVALID},
      {"a named $DATA before the unnamed one",
       [&] {
         RecordBuilder r;
         r.fileName(5, u"$MFT", 3);
         r.nonResident(kAttributeData, runList({{1, 5}}), 512, u"alt");
         r.data(runs, 4096);
         return r.finish();
       },
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestVolume v(2, 600);
    v.putAt(663, c.record0());
    SetLastError(12345);
    EXPECT_EQ(loadMftMap(*v.partition, v.drive.drive()), c.taken);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(v.partition->mftMap.extents != nullptr, c.taken);
    // Record 20 lies in the second extent when the map is known; without
    // it the contiguous formula holds.
    EXPECT_EQ(recordSector(*v.partition, 20), c.taken ? 63u + 2008 : 663u + 40);
    EXPECT_EQ(recordSector(*v.partition, 40), 663u + 80);
  }
}

// Without record 0 the map comes from its copy in $MFTMirr, whose first
// cluster record 1 names; a record 1 that says it is another record, or a
// copy that says it is not record 0, gives none.
TEST(MftMap, WithoutRecord0TheMirrorsCopyGivesTheMap) {
  struct Case {
    const char* name;
    uint32_t record1Number;
    uint32_t copyNumber;
    bool taken;
  };
  const Case cases[] = {
      {"record 1 names the mirror", 1, 0, true},
      {"the record after record 0 says it is record 9", 9, 0, false},
      {"the copy says it is record 4", 1, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestVolume v(2, 600);
    v.putAt(663, Bytes(1024, 0));
    RecordBuilder mirror;
    mirror.number(c.record1Number).fileName(5, u"$MFTMirr", 3).data(runList({{2, 1500}}), 4096);
    v.putAt(665, mirror.finish());
    RecordBuilder copy;
    copy.number(c.copyNumber).fileName(5, u"$MFT", 3).data(runList({{16, 300}, {16, 700}}), 32768);
    v.putAt(63 + 3000, copy.finish());
    EXPECT_EQ(loadMftMap(*v.partition, v.drive.drive()), c.taken);
    EXPECT_EQ(recordSector(*v.partition, 20), c.taken ? 63u + 2008 : 663u + 40);
  }
}

// With neither record 0 nor the mirror, the records a first pass indexed are
// asked: a record that says it is record 0 and whose $DATA starts at its own
// sector is the MFT's record 0, wherever it lies; a copy elsewhere is not.
TEST(MftMap, AnIndexedRecord0ThatMapsItselfGivesTheMap) {
  struct Case {
    const char* name;
    uint64_t at;  // where the record that says it is record 0 lies
    bool taken;
  };
  const Case cases[] = {
      {"its $DATA starts at its own sector", 63 + 2 * 300, true},
      {"a copy elsewhere", 63 + 2 * 1400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestVolume v(2, 600);  // the offset given is wrong: the MFT lies at cluster 300
    Bytes record0 = mftRecord(runList({{16, 300}, {16, 700}}));
    v.putAt(c.at, record0);
    RecordIndex* index = createRecordIndex();
    ASSERT_NE(index, nullptr);
    ASSERT_TRUE(indexRecordBytes(*index, record0.data(), 1024, c.at));
    ASSERT_TRUE(finishRecordIndex(*index));
    v.partition->recordIndex = index;
    EXPECT_EQ(loadMftMap(*v.partition, v.drive.drive()), c.taken);
    EXPECT_EQ(recordSector(*v.partition, 20), c.taken ? 63u + 2008 : 663u + 40);
  }
}

// An MFT in too many extents for record 0 goes on in an extension record
// that record 0's attribute list names, inside the first extent.
TEST(MftMap, FurtherExtentsComeThroughRecord0sAttributeList) {
  TestVolume v(2, 600);
  RecordBuilder record0;
  Bytes entries;
  for (auto [type, vcn, number] :
       {std::tuple<uint32_t, uint64_t, uint32_t>{0x30, 0, 0}, {0x80, 0, 0}, {0x80, 32, 3}}) {
    Bytes entry(0x20, 0);
    putLe32(entry, 0x00, type);
    putLe16(entry, 0x04, 0x20);
    putLe64(entry, 0x08, vcn);
    putLe32(entry, 0x10, number);
    putLe16(entry, 0x16, 1);
    entries.insert(entries.end(), entry.begin(), entry.end());
  }
  record0.resident(kAttributeList, entries);
  record0.fileName(5, u"$MFT", 3);
  uint32_t first = record0.nonResident(kAttributeData, runList({{16, 300}, {16, 700}}), 48 * 1024);
  putLe64(record0.bytes(), first + 0x18, 31);  // last VCN of this extent
  v.putAt(663, record0.finish());
  RecordBuilder extension;
  extension.number(3);
  putLe64(extension.bytes(), 0x20, uint64_t{1} << 48);  // base record 0
  uint32_t second = extension.nonResident(kAttributeData, runList({{16, 1500}}), 0);
  putLe64(extension.bytes(), second + 0x10, 32);
  putLe64(extension.bytes(), second + 0x18, 47);
  v.putAt(663 + 6, extension.finish());
  ASSERT_TRUE(loadMftMap(*v.partition, v.drive.drive()));
  EXPECT_EQ(v.partition->mftMap.count, 3u);
  EXPECT_EQ(recordSector(*v.partition, 20), 63u + 2008);
  EXPECT_EQ(recordSector(*v.partition, 33), 63u + 3002);
  EXPECT_EQ(recordSector(*v.partition, 48), 663u + 96);
}

TEST(MftMap, UnreadableRecord0LeavesNoMap) {
  TestVolume v(2, 600, 600);  // the drive ends before the MFT
  EXPECT_FALSE(loadMftMap(*v.partition, v.drive.drive()));
  EXPECT_EQ(GetLastError(), ERROR_SECTOR_NOT_FOUND);
  EXPECT_EQ(v.partition->mftMap.extents, nullptr);
  EXPECT_EQ(recordSector(*v.partition, 7), 663u + 14);
}

TEST(MftMap, ALaterMftRecordReplacesTheMap) {
  TestVolume v(2, 600);
  v.putAt(663, mftRecord(runList({{16, 300}})));
  ASSERT_TRUE(loadMftMap(*v.partition, v.drive.drive()));
  EXPECT_EQ(v.partition->mftMap.count, 1u);
  v.putAt(2000, mftRecord(runList({{16, 300}, {16, 700}})));
  MftRecord mirror(*v.partition);
  ASSERT_TRUE(mirror.loadRecord(2000, v.drive.drive()));
  ASSERT_TRUE(takeMftMap(*v.partition, mirror, v.drive.drive()));
  EXPECT_EQ(v.partition->mftMap.count, 2u);
  EXPECT_EQ(recordSector(*v.partition, 20), 63u + 2008);
}

TEST(MftMap, ARunListWithoutEndStoresABoundedNumberOfExtents) {
  // With 64 sectors a cluster the record buffer is 32 KiB; a run list with
  // no end marker runs on through all of it, one cluster a run.
  constexpr uint8_t kClusterSectors = 64;
  constexpr uint32_t kMftOffset = 640;
  RecordBuilder builder;
  builder.fileName(5, u"$MFT", 3);
  uint32_t data = builder.nonResident(kAttributeData, runList({{1, 10}}), 1 << 20);
  Bytes bytes = builder.unprotected();
  uint32_t runs = data + bytes[data + 0x20];
  Bytes cluster(kClusterSectors * 512, 0);
  std::copy(bytes.begin(), bytes.end(), cluster.begin());
  for (size_t i = runs; i < cluster.size(); ++i) {
    static const uint8_t kRun[] = {0x11, 0x01, 0x01};
    cluster[i] = kRun[(i - runs) % 3];
  }
  Bytes record(cluster.begin(), cluster.begin() + 1024);
  protectRecord(record, 1);
  std::copy(record.begin(), record.end(), cluster.begin());
  TestVolume v(kClusterSectors, kMftOffset, 2048);
  v.putAt(kFirstSector + kMftOffset, cluster);
  ASSERT_TRUE(loadMftMap(*v.partition, v.drive.drive()));
  const MftMap& map = v.partition->mftMap;
  ASSERT_GT(map.count, 0u);
  EXPECT_LE(map.count, kClusterSectors * 512 / 2);  // a run takes two bytes at least
  EXPECT_EQ(map.extents[0].lcn, 1u);
  EXPECT_EQ(map.extents[map.count - 1].firstVcn, map.count - 1);
}

}  // namespace
