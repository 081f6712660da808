// The listing of drives with a GUID partition table behind a protective
// master boot record: tables crafted sector by sector, damaged one field at
// a time, and listed by the built binary.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "survey/crc32.h"
#include "tests/support/fixtures.h"
#include "tests/survey/listing_images.h"

namespace {

constexpr uint64_t kDriveSectors = 4096;
constexpr uint64_t k4G = uint64_t{1} << 32;

// The primary table: an NTFS partition, an unused slot, a partition that is
// not NTFS, and an NTFS partition below the others in the table's last used
// slot (rows follow the table, not the sectors).
const std::vector<GptEntry> kPrimaryEntries = {
    {100, 199}, {300, 399, false}, {500, 1499}, {40, 59}};
const std::string kPrimaryRows =
    ntfsRow(100, 200, 8, 32) + otherRow(500, 1500) + ntfsRow(40, 60, 2, 6);

// The backup lists other partitions than the primary here, so that the rows
// tell which of the two headers was read.
const std::vector<GptEntry> kBackupEntries = {{2000, 2999}};
const std::string kBackupRows = ntfsRow(2000, 3000, 4, 20);

// A drive whose primary and backup tables both pass, each with its own
// entries, and the boot sectors of their partitions.
GptSectors twoTables(uint64_t driveSectors = kDriveSectors) {
  GptSectors gpt = gptSectors(driveSectors, kPrimaryEntries);
  GptSectors backup = gptSectors(driveSectors, kBackupEntries);
  gpt.backupArray = backup.backupArray;
  gpt.backupHeader = backup.backupHeader;
  return gpt;
}

void writeBootSectors(const DiskImage& image) {
  image.writeSector(100, ntfsBootSector(8, 4));
  image.writeSector(500, fatBootSector());
  image.writeSector(40, ntfsBootSector(2, 3));
  image.writeSector(2000, ntfsBootSector(4, 5));
}

void writeDrive(const DiskImage& image, const GptSectors& gpt) {
  image.writeSector(0, protectiveMbr(kDriveSectors));
  writeGptSectors(image, gpt);
  writeBootSectors(image);
}

Bytes patched(Bytes bytes, size_t offset, uint64_t value, int width) {
  putLe(bytes, offset, value, width);
  return bytes;
}

Bytes flipped(Bytes bytes, size_t offset) {
  bytes[offset] ^= 0x01;
  return bytes;
}

// The primary header with a field changed and its CRC taken again: only the
// field's own check can reject it.
GptSectors withPrimaryField(size_t offset, uint64_t value, int width) {
  GptSectors gpt = twoTables();
  gpt.primaryHeader = withGptHeaderCrc(patched(gpt.primaryHeader, offset, value, width));
  return gpt;
}

struct GptCase {
  const char* name;
  uint64_t driveSectors;
  std::function<void(const DiskImage&)> write;
  std::string rows;  // what follows "\nDrive: 0\n"
};

std::vector<GptCase> gptCases() {
  return {
      {"PrimaryTableListsUsedEntriesInTableOrder", kDriveSectors,
       [](const DiskImage& image) { writeDrive(image, twoTables()); }, kPrimaryRows},
      {"DamagedPrimarySignatureUsesBackup", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = twoTables();
         gpt.primaryHeader[0] = 'e';
         writeDrive(image, gpt);
       },
       kBackupRows},
      {"WrongPrimaryHeaderCrcUsesBackup", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = twoTables();
         gpt.primaryHeader = flipped(gpt.primaryHeader, 0x28);  // the first usable sector
         writeDrive(image, gpt);
       },
       kBackupRows},
      // The CRC covers the header size (92 bytes), not the whole sector.
      {"BytesBehindHeaderSizeAreNotChecked", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = twoTables();
         gpt.primaryHeader = flipped(gpt.primaryHeader, 92);
         writeDrive(image, gpt);
       },
       kPrimaryRows},
      {"HeaderOfWholeSectorIsCheckedOverWholeSector", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = withPrimaryField(0x0C, 512, 4);
         gpt.primaryHeader = withGptHeaderCrc(patched(gpt.primaryHeader, 511, 0x5A, 1));
         writeDrive(image, gpt);
       },
       kPrimaryRows},
      {"WholeSectorHeaderWithLastByteChangedUsesBackup", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = withPrimaryField(0x0C, 512, 4);
         gpt.primaryHeader = flipped(gpt.primaryHeader, 511);
         writeDrive(image, gpt);
       },
       kBackupRows},
      {"WrongPrimaryEntryArrayCrcUsesBackup", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = twoTables();
         gpt.primaryArray = flipped(gpt.primaryArray, 127 * 128 + 100);  // the last entry's name
         writeDrive(image, gpt);
       },
       kBackupRows},
      {"PrimaryHeaderNamingAnotherSectorUsesBackup", kDriveSectors,
       [](const DiskImage& image) { writeDrive(image, withPrimaryField(0x18, 2, 8)); },
       kBackupRows},
      {"PrimaryEntryArrayPastDriveEndUsesBackup", kDriveSectors,
       [](const DiskImage& image) { writeDrive(image, withPrimaryField(0x48, 5000, 8)); },
       kBackupRows},
      {"HeaderSizeBelow92UsesBackup", kDriveSectors,
       [](const DiskImage& image) { writeDrive(image, withPrimaryField(0x0C, 91, 4)); },
       kBackupRows},
      {"HeaderSizePastSectorUsesBackup", kDriveSectors,
       [](const DiskImage& image) { writeDrive(image, withPrimaryField(0x0C, 513, 4)); },
       kBackupRows},
      {"HeaderSizeHugeUsesBackup", kDriveSectors,
       [](const DiskImage& image) { writeDrive(image, withPrimaryField(0x0C, 0xFFFFFFFF, 4)); },
       kBackupRows},
      {"EntrySizeZeroUsesBackup", kDriveSectors,
       [](const DiskImage& image) { writeDrive(image, withPrimaryField(0x54, 0, 4)); },
       kBackupRows},
      {"EntrySizeNotMultipleOf128UsesBackup", kDriveSectors,
       [](const DiskImage& image) { writeDrive(image, withPrimaryField(0x54, 192, 4)); },
       kBackupRows},
      {"EntrySizePast4096UsesBackup", kDriveSectors,
       [](const DiskImage& image) { writeDrive(image, withPrimaryField(0x54, 4224, 4)); },
       kBackupRows},
      // 8193 entries of 128 bytes are one entry more than 1 MiB.
      {"EntryArrayPast1MiBUsesBackup", kDriveSectors,
       [](const DiskImage& image) { writeDrive(image, withPrimaryField(0x50, 8193, 4)); },
       kBackupRows},
      {"EntryCountHugeUsesBackup", kDriveSectors,
       [](const DiskImage& image) { writeDrive(image, withPrimaryField(0x50, 0xFFFFFFFF, 4)); },
       kBackupRows},
      {"EntryArraySectorNearTopOfRangeUsesBackup", kDriveSectors,
       [](const DiskImage& image) {
         writeDrive(image, withPrimaryField(0x48, 0xFFFFFFFFFFFFFFFF, 8));
       },
       kBackupRows},
      // (2^55 + 2) x 512 wraps in 64 bits to byte 1024, the real array.
      {"EntryArraySectorWhosePositionWrapsUsesBackup", kDriveSectors,
       [](const DiskImage& image) {
         writeDrive(image, withPrimaryField(0x48, (uint64_t{1} << 55) + 2, 8));
       },
       kBackupRows},
      // Entries of 4096 bytes lie 8 sectors apart; the array of 4 entries
      // fills sectors 2 to 33.
      {"EntriesOf4096Bytes", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = gptSectors(kDriveSectors, kPrimaryEntries, 4, 4096);
         writeDrive(image, gpt);
       },
       kPrimaryRows},
      {"EntriesOf256Bytes", kDriveSectors,
       [](const DiskImage& image) {
         writeDrive(image, gptSectors(kDriveSectors, kPrimaryEntries, 64, 256));
       },
       kPrimaryRows},
      // Five entries end inside the array's second sector: the CRC is taken
      // over the 640 bytes alone.
      {"ArrayEndingInsideASector", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = gptSectors(kDriveSectors, kPrimaryEntries, 5);
         gpt.primaryArray.resize(1024, 0xAB);
         writeDrive(image, gpt);
       },
       kPrimaryRows},
      {"EmptyTablePrintsNothing", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = twoTables();
         GptSectors empty = gptSectors(kDriveSectors, {}, 0);
         gpt.primaryHeader = empty.primaryHeader;
         writeDrive(image, gpt);
       },
       ""},
      {"BothTablesDamagedPrintNothing", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = twoTables();
         gpt.primaryHeader = flipped(gpt.primaryHeader, 0x28);
         gpt.backupArray = flipped(gpt.backupArray, 0x20);
         writeDrive(image, gpt);
       },
       ""},
      {"NoTableAtAllPrintsNothing", kDriveSectors,
       [](const DiskImage& image) { image.writeSector(0, protectiveMbr(kDriveSectors)); }, ""},
      // The end column is the last sector plus one, whole.
      {"EndPast32BitsIsShownWhole", kDriveSectors,
       [](const DiskImage& image) {
         image.writeSector(0, protectiveMbr(kDriveSectors));
         writeGptSectors(image, gptSectors(kDriveSectors, {{100, 0xFFFFFFFF}}));
       },
       otherRow(100, 0x100000000)},
      {"LastSectorBelowFirstIsListedAsGiven", kDriveSectors,
       [](const DiskImage& image) {
         image.writeSector(0, protectiveMbr(kDriveSectors));
         writeGptSectors(image, gptSectors(kDriveSectors, {{200, 99}}));
         image.writeSector(99, ntfsBootSector(1, 1));  // no backup boot sector is looked for
       },
       otherRow(200, 100)},
      {"PartitionPastTheDriveLeavesRowOpen", kDriveSectors,
       [](const DiskImage& image) {
         image.writeSector(0, protectiveMbr(kDriveSectors));
         writeGptSectors(image, gptSectors(kDriveSectors,
                                           {{0xFFFFFFFFFFFFFF00, 0xFFFFFFFFFFFFFFFF}, {40, 59}}));
         image.writeSector(40, ntfsBootSector(2, 3));
       },
       "    18446744073709551360 18446744073709551616 " + ntfsRow(40, 60, 2, 6)},
      // A hybrid record: partitions of the master boot record around the
      // protective entry, which does not reach the drive's end.
      {"HybridListsBothInEntryOrder", kDriveSectors,
       [](const DiskImage& image) {
         writeDrive(image, twoTables());
         image.writeSector(0, partitionTable({{0x07, 100, 100}, {0xEE, 1, 39}, {0x83, 500, 1000}}));
       },
       ntfsRow(100, 200, 8, 32) + kPrimaryRows + otherRow(500, 1500)},
      // The protective entry ends at sector 39: the backup is found at the
      // drive's last sector all the same.
      {"HybridWithDamagedPrimaryFindsBackupAtDriveEnd", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = twoTables();
         gpt.primaryHeader[0] = 0;
         writeDrive(image, gpt);
         image.writeSector(0, partitionTable({{0xEE, 1, 39}, {0x07, 100, 100}}));
       },
       kBackupRows + ntfsRow(100, 200, 8, 32)},
      {"HybridWithBothTablesDamagedListsItsOwnEntries", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = twoTables();
         gpt.primaryHeader[0] = 0;
         gpt.backupHeader[0] = 0;
         writeDrive(image, gpt);
         image.writeSector(0, partitionTable({{0x07, 100, 100}, {0xEE, 1, 39}}));
       },
       ntfsRow(100, 200, 8, 32)},
      // A protective entry that overstates the drive: the backup is where
      // the drive ends, not where the entry does.
      {"ProtectiveEntryPastDriveEndFindsBackupAtDriveEnd", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = twoTables();
         gpt.primaryHeader[0] = 0;
         writeDrive(image, gpt);
         image.writeSector(0, protectiveMbr(2 * kDriveSectors));
       },
       kBackupRows},
      // A protective entry of no sectors names no last sector; the search
      // of the drive finds it.
      {"ProtectiveEntryEmptyFindsBackupAtDriveEnd", kDriveSectors,
       [](const DiskImage& image) {
         GptSectors gpt = twoTables();
         gpt.primaryHeader[0] = 0;
         writeDrive(image, gpt);
         image.writeSector(0, partitionTable({{0xEE, 1, 0}}));
       },
       kBackupRows},
      {"SecondProtectiveEntryListsTableOnce", kDriveSectors,
       [](const DiskImage& image) {
         writeDrive(image, twoTables());
         image.writeSector(0, partitionTable({{0xEE, 1, 4095}, {0x83, 10, 5}, {0xEE, 1, 4095}}));
       },
       kPrimaryRows + otherRow(10, 15)},
      // Only the master boot record's protective entry leads to a table; in
      // an extended boot record type 0xEE is a partition like any other.
      {"ProtectiveTypeInExtendedRecordIsAPartition", kDriveSectors,
       [](const DiskImage& image) {
         writeGptSectors(image, twoTables());
         writeBootSectors(image);
         image.writeSector(0, partitionTable({{0x05, 3000, 500}}));
         image.writeSector(3000, partitionTable({{0xEE, 1, 10}}));
       },
       otherRow(3001, 3011)},
  };
}

void PrintTo(const GptCase& gpt, std::ostream* out) { *out << gpt.name; }

class GptListingTest : public testing::TestWithParam<GptCase> {};

TEST_P(GptListingTest, PrintsRows) {
  const GptCase& gpt = GetParam();
  TempDir dir;
  DiskImage image(dir.file("disk.img"), gpt.driveSectors * 512);
  gpt.write(image);
  ProcessResult result = runTazzle({}, {image.path()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, kListingHead + driveLine(0) + gpt.rows);
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Tables, GptListingTest, testing::ValuesIn(gptCases()),
                         [](const testing::TestParamInfo<GptCase>& info) {
                           return std::string(info.param.name);
                         });

// A drive of more than 2^32 sectors: its protective entry stops at
// 0xFFFFFFFF sectors, short of the backup in the drive's last sector, and
// the partitions beyond 2^32 show the low 32 bits of their sectors.
TEST(GptDriveEnd, BackupPast32BitsIsFoundAndSectorsShownWhole) {
  TempDir dir;
  const uint64_t driveSectors = k4G + 4096;
  DiskImage image(dir.file("disk.img"), driveSectors * 512);
  GptSectors gpt = gptSectors(driveSectors, {{k4G + 100, k4G + 199}, {2048, 4095}});
  gpt.primaryHeader[0] = 0;
  image.writeSector(0, protectiveMbr(driveSectors));
  writeGptSectors(image, gpt);
  image.writeSector(k4G + 100, ntfsBootSector(8, 6));
  image.writeSector(100, ntfsBootSector(1, 1));  // where a 32-bit position would land
  image.writeSector(2048, ntfsBootSector(2, 2));
  ProcessResult result = runTazzle({}, {image.path()});
  EXPECT_EQ(result.out,
            kListingHead + driveLine(0) + ntfsRow(k4G + 100, k4G + 200, 8, 48) +
                ntfsRow(2048, 4096, 2, 4));
}

// The drive's last sector is a part of a sector: it is still where the
// backup header is looked for, and the header in it is whole.
TEST(GptDriveEnd, DriveEndingInsideASectorHoldsTheBackup) {
  TempDir dir;
  DiskImage image(dir.file("disk.img"), (kDriveSectors - 1) * 512 + 92);
  GptSectors gpt = gptSectors(kDriveSectors, kBackupEntries);
  gpt.primaryHeader[0] = 0;
  gpt.backupHeader.resize(92);
  image.writeSector(0, partitionTable({{0xEE, 1, 0xFFFFFFFF}}));
  writeGptSectors(image, gpt);
  writeBootSectors(image);
  EXPECT_EQ(runTazzle({}, {image.path()}).out, kListingHead + driveLine(0) + kBackupRows);
}

TEST(Crc32, KnownValues) {
  struct Known {
    std::string text;
    uint32_t crc;
  };
  for (const Known& known : std::vector<Known>{{"", 0},
                                               {"a", 0xE8B7BE43},
                                               {"123456789", 0xCBF43926},
                                               {std::string(32, '\0'), 0x190A55AD},
                                               {std::string(32, '\xFF'), 0xFF6CAB0B}}) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(known.text.data());
    EXPECT_EQ(crc32(0, bytes, static_cast<uint32_t>(known.text.size())), known.crc)
        << known.text.size();
  }
}

TEST(Crc32, ContinuesFromPreviousValue) {
  const uint8_t text[] = "The quick brown fox jumps over the lazy dog";
  const uint32_t length = sizeof text - 1;
  EXPECT_EQ(crc32(0, text, length), 0x414FA339u);
  for (uint32_t split = 0; split <= length; ++split) {
    EXPECT_EQ(crc32(crc32(0, text, split), text + split, length - split), 0x414FA339u) << split;
  }
}

}  // namespace
