// The listing of crafted drives: partition tables and boot sectors written
// sector by sector into image files, listed by the built binary.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/survey/listing_images.h"

namespace {

struct SectorWrite {
  uint64_t sector;
  Bytes bytes;
};

struct ListingCase {
  const char* name;
  uint64_t imageBytes;
  std::vector<SectorWrite> writes;
  std::string rows;  // what follows "\nDrive: 0\n"
};

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t k4G = uint64_t{1} << 32;

// The line below the row of an MBR entry that reaches past sector 2^32.
const std::string kPast32Bits =
    "    (the entry reaches past sector 4294967296, the end of 32-bit numbers)\n";

Bytes truncated(Bytes bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

Bytes withOemId(Bytes sector, const char* oem) {
  for (size_t i = 0; i < 8; ++i) {
    sector[3 + i] = static_cast<uint8_t>(oem[i]);
  }
  return sector;
}

std::vector<ListingCase> listingCases() {
  std::vector<ListingCase> cases = {
      {"SectorZeroWithoutSignatureListsNothing",
       kMiB,
       {{0, withoutSignature(partitionTable({{0x07, 63, 900}}))}, {63, ntfsBootSector(8, 100)}},
       ""},
      // Columns 4, 20, 36 and 52, each value padded to 15, 67 characters.
      {"NtfsRowHasFourPaddedColumns",
       kMiB,
       {{0, partitionTable({{0x07, 63, 900}})}, {63, ntfsBootSector(8, 100)}},
       "    63              963             8               800            \n"},
      {"FatRowEndsAfterTrailingBlank",
       kMiB,
       {{0, partitionTable({{0x0B, 63, 100}})}, {63, fatBootSector()}},
       "    63              163             \n"},
      {"ZeroedBootSectorIsNotNtfs",
       kMiB,
       {{0, partitionTable({{0x07, 63, 100}})}},
       otherRow(63, 163)},
      {"OemIdNeedsTheFourBlanks",
       kMiB,
       {{0, partitionTable({{0x07, 63, 100}, {0x07, 200, 100}})},
        {63, withOemId(ntfsBootSector(8, 4), "NTFS\0\0\0\0")},
        {200, withOemId(ntfsBootSector(8, 4), "NTFS   \0")}},
       otherRow(63, 163) + otherRow(200, 300)},
      {"EmptyEntriesPrintNothing",
       kMiB,
       {{0, partitionTable({{0x00, 63, 100}, {0x07, 200, 50}, {0x00, 0, 0}, {0x83, 300, 10}})},
        {63, ntfsBootSector(8, 4)},
        {200, ntfsBootSector(2, 16)}},
       ntfsRow(200, 250, 2, 32) + otherRow(300, 310)},
      {"LogicalPartitionCountsFromItsExtendedRecord",
       kMiB,
       {{0, partitionTable({{0x05, 500, 1000}})}, {500, partitionTable({{0x83, 63, 100}})}},
       otherRow(563, 663)},
      {"ExtendedPartitionIsListedInItsPlace",
       kMiB,
       {{0, partitionTable({{0x83, 10, 10}, {0x0F, 100, 500}, {0x83, 700, 10}})},
        {100, partitionTable({{0x83, 5, 20}})}},
       otherRow(10, 20) + otherRow(105, 125) + otherRow(700, 710)},
      // The link in the second extended record counts from the extended
      // partition's start (1000 + 4000), not from its own sector (3000 + 4000).
      {"LinksCountFromOutermostExtendedPartition",
       4 * kMiB,
       {{0, partitionTable({{0x05, 1000, 7000}})},
        {1000, partitionTable({{0x83, 1, 10}, {0x05, 2000, 100}})},
        {3000, partitionTable({{0x83, 1, 20}, {0x05, 4000, 100}})},
        {5000, partitionTable({{0x83, 1, 30}})},
        {7000, partitionTable({{0x83, 1, 99}})}},
       otherRow(1001, 1011) + otherRow(3001, 3021) + otherRow(5001, 5031)},
      // 8 x 0x20000005 = 0x1'00000028.
      {"MftOffsetIsShownWhole",
       kMiB,
       {{0, partitionTable({{0x07, 63, 100}, {0x07, 200, 100}})},
        {63, ntfsBootSector(8, 0x20000005)},
        {200, ntfsBootSector(128, 0x200000001)}},
       ntfsRow(63, 163, 8, 0x100000028) + ntfsRow(200, 300, 128, 0x10000000080)},
      // Clusters of 128 KiB and more are a negative power of two: 0xF4 is
      // 2^12 sectors. A count that is no power of two, or a cluster past
      // 2 MiB, gives no numbers.
      {"ClusterSizeAsNegativeExponent",
       kMiB,
       {{0, partitionTable({{0x07, 63, 100}, {0x07, 200, 100}, {0x07, 300, 100}, {0x07, 400, 100}})},
        {63, ntfsBootSector(0xF4, 3)},
        {200, ntfsBootSector(0xF8, 2)},
        {300, ntfsBootSector(0xF3, 1)},
        {400, ntfsBootSector(24, 1)}},
       ntfsRow(63, 163, 4096, 12288) + ntfsRow(200, 300, 256, 512) + otherRow(300, 400) +
           otherRow(400, 500)},
      {"EndPast32BitsIsShownWholeAndFlagged",
       kMiB,
       {{0, partitionTable({{0x83, 63, 0xFFFFFFFF}, {0x83, 1, 0xFFFFFFFF}})}},
       otherRow(63, 4294967358) + kPast32Bits + otherRow(1, 4294967296)},
      // The row of a boot sector past the drive's end stays open; the next
      // row goes on in the same line.
      {"UnreadableBootSectorLeavesRowOpen",
       kMiB,
       {{0, partitionTable({{0x07, 5000, 100}, {0x0B, 63, 100}})}, {63, fatBootSector()}},
       rowStart(5000, 5100) + otherRow(63, 163)},
      {"ShortReadOfBootSectorStillCounts",
       100 * 512 + 64,
       {{0, partitionTable({{0x07, 100, 1}})}, {100, truncated(ntfsBootSector(4, 6), 64)}},
       ntfsRow(100, 101, 4, 24)},
      {"UnreadableExtendedRecordListsNothing",
       kMiB,
       {{0, partitionTable({{0x05, 9000, 10}, {0x83, 10, 10}})}},
       otherRow(10, 20)},
      {"ExtendedRecordWithoutSignatureListsNothing",
       kMiB,
       {{0, partitionTable({{0x05, 100, 50}, {0x83, 300, 5}})},
        {100, withoutSignature(partitionTable({{0x83, 1, 1}}))}},
       otherRow(300, 305)},
      {"ExtendedEntryPointingAtItsOwnTable",
       kMiB,
       {{0, partitionTable({{0x83, 10, 5}, {0x05, 0, 100}, {0x83, 20, 5}})}},
       otherRow(10, 15) + otherRow(20, 25)},
      {"LinkBackToFirstExtendedRecord",
       kMiB,
       {{0, partitionTable({{0x05, 100, 1000}})},
        {100, partitionTable({{0x83, 1, 5}, {0x05, 0, 10}})}},
       otherRow(101, 106)},
      {"LongerCycleOfExtendedRecords",
       kMiB,
       {{0, partitionTable({{0x05, 100, 1000}})},
        {100, partitionTable({{0x83, 1, 5}, {0x05, 100, 10}})},
        {200, partitionTable({{0x83, 2, 5}, {0x05, 200, 10}})},
        {300, partitionTable({{0x83, 3, 5}, {0x05, 100, 10}})}},
       otherRow(101, 106) + otherRow(202, 207) + otherRow(303, 308)},
      // Sector 0 is the volume's boot sector; the bytes where a table would
      // hold its entries are boot code.
      {"BareNtfsVolumeIsOnePartition",
       kMiB,
       {{0, [] {
           Bytes boot = ntfsBootSector(8, 4, 2047);
           Bytes table = partitionTable({{0x07, 63, 900}, {0x05, 100, 100}});
           std::copy(table.begin() + 0x1BE, table.begin() + 0x1FE, boot.begin() + 0x1BE);
           return boot;
         }()},
        {63, ntfsBootSector(1, 1)}},
       ntfsRow(0, 2048, 8, 32)},
      {"BareVolumeNumbersAreShownWhole",
       kMiB,
       {{0, ntfsBootSector(2, 0x80000001, 0x1FFFFFFFF)}},
       ntfsRow(0, 0x200000000, 2, 0x100000002)},
      // The extended record lies just below 2 TiB and its logical partition
      // beyond 2^32 sectors: the reads are positioned in 64 bits and the
      // columns show the whole numbers. A decoy sits where a 32-bit
      // position would land.
      {"SectorsBeyond32BitsArePositionedIn64Bits",
       (k4G + 64) * 512,
       {{0, partitionTable({{0x05, 0xFFFFFFF0, 0x100}})},
        {0xFFFFFFF0, partitionTable({{0x07, 0x20, 0x10}})},
        {k4G + 0x10, ntfsBootSector(4, 2)},
        {0x10, ntfsBootSector(1, 1)}},
       ntfsRow(k4G + 0x10, k4G + 0x20, 4, 8) + kPast32Bits},
  };
  return cases;
}

// Names the case in test output in place of its bytes.
void PrintTo(const ListingCase& listing, std::ostream* out) { *out << listing.name; }

class ListingTest : public testing::TestWithParam<ListingCase> {};

TEST_P(ListingTest, PrintsRows) {
  const ListingCase& listing = GetParam();
  TempDir dir;
  DiskImage image(dir.file("disk.img"), listing.imageBytes);
  for (const SectorWrite& write : listing.writes) {
    image.writeSector(write.sector, write.bytes);
  }
  ProcessResult result = runTazzle({}, {image.path()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, kListingHead + driveLine(0) + listing.rows);
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Tables, ListingTest, testing::ValuesIn(listingCases()),
                         [](const testing::TestParamInfo<ListingCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ListingLayout, RowsAre67CharactersAndTheHeaderLines66) {
  TempDir dir;
  DiskImage image(dir.file("disk.img"), kMiB);
  image.writeSector(0, partitionTable({{0x07, 63, 900}, {0x07, 1000, 0xFFFFFFFF}}));
  image.writeSector(63, ntfsBootSector(8, 100));
  image.writeSector(1000, ntfsBootSector(128, 0xFFFFFFFF));
  std::string out = runTazzle({}, {image.path()}).out;
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 9u) << out;
  EXPECT_EQ(lines[2].size(), 66u);
  EXPECT_EQ(lines[3], std::string(66, '='));
  // The titles start in the columns where the values do.
  for (size_t column : {4u, 20u, 36u, 52u}) {
    EXPECT_NE(lines[2][column], ' ') << column;
    EXPECT_EQ(lines[2][column - 1], ' ') << column;
    EXPECT_NE(lines[6][column], ' ') << column;
    EXPECT_EQ(lines[6][column - 1], ' ') << column;
  }
  // 1000 + 0xFFFFFFFF and 128 x 0xFFFFFFFF, whole.
  EXPECT_EQ(lines[6], "    63              963             8               800            ");
  EXPECT_EQ(lines[7], "    1000            4294968295      128             549755813760   ");
  EXPECT_EQ(lines[6].size(), 67u);
  EXPECT_EQ(lines[7].size(), 67u);
}

TEST(ListingDrives, TwoImagesAreDrivesZeroAndOne) {
  TempDir dir;
  DiskImage first(dir.file("first.img"), kMiB);
  first.writeSector(0, partitionTable({{0x07, 63, 100}}));
  first.writeSector(63, ntfsBootSector(8, 4));
  DiskImage second(dir.file("second.img"), kMiB);
  second.writeSector(0, partitionTable({{0x83, 100, 10}, {0x07, 9000, 10}}));
  ProcessResult result = runTazzle({}, {first.path(), second.path()});
  EXPECT_EQ(result.exitCode, 2);
  // The open row of drive 1's last partition is where the output ends.
  EXPECT_EQ(result.out, kListingHead + driveLine(0) + ntfsRow(63, 163, 8, 32) + driveLine(1) +
                            otherRow(100, 110) + rowStart(9000, 9010));
}

TEST(ListingDrives, DrivesThatDoNotOpenLeaveGaps) {
  TempDir dir;
  DiskImage first(dir.file("first.img"), kMiB);
  first.writeSector(0, partitionTable({{0x07, 5000, 100}}));
  DiskImage second(dir.file("second.img"), kMiB);
  second.writeSector(0, partitionTable({{0x83, 10, 10}}));
  DiskImage empty(dir.file("empty.img"), 0);
  ProcessResult result =
      runTazzle({}, {first.path(), dir.file("missing.img"), empty.path(), second.path()});
  EXPECT_EQ(result.exitCode, 2);
  // An empty image opens but cannot be read: its drive line stands alone.
  EXPECT_EQ(result.out, kListingHead + driveLine(0) + rowStart(5000, 5100) + driveLine(2) +
                            driveLine(3) + otherRow(10, 20));
}

TEST(ListingDrives, NoDriveOpensListsBannerAndHeaderOnly) {
  TempDir dir;
  for (const std::vector<std::string>& drives :
       {std::vector<std::string>{}, {dir.file("a.img"), dir.file("b.img")}}) {
    ProcessResult result = runTazzle({}, drives);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, kListingHead);
  }
}

TEST(ListingDrives, DriveNumbersEndAt255) {
  TempDir dir;
  DiskImage blank(dir.file("blank.img"), 4096);
  std::vector<std::string> drives(257, blank.path());
  ProcessResult result = runTazzle({}, drives);
  std::string expected = kListingHead;
  for (unsigned number = 0; number < 256; ++number) {
    expected += driveLine(number);
  }
  EXPECT_EQ(result.out, expected);
}

// A chain of 300 extended records, each with one logical partition, none
// repeated: the master boot record and 255 of them are listed.
TEST(ListingChains, ChainOfExtendedRecordsIsBounded) {
  TempDir dir;
  constexpr uint32_t kRecords = 300;
  DiskImage image(dir.file("disk.img"), (2 * kRecords + 16) * 512);
  image.writeSector(0, partitionTable({{0x05, 2, 2 * kRecords}}));
  std::string expected;
  for (uint32_t i = 0; i < kRecords; ++i) {
    uint32_t sector = 2 + 2 * i;
    image.writeSector(sector, partitionTable({{0x83, 1, 1}, {0x05, 2 * (i + 1), 2}}));
    if (i < 255) {
      expected += otherRow(sector + 1, sector + 2);
    }
  }
  ProcessResult result = runTazzle({}, {image.path()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, kListingHead + driveLine(0) + expected);
}

}  // namespace
