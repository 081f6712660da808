// Sector reads of the survey and the search for a drive's last sector, on
// image files opened as drives in process.
#include "survey/drive_sectors.h"

#include <gtest/gtest.h>

#include <string>

#include "survey/gpt.h"
#include "tests/support/drive_session.h"
#include "tests/support/fixtures.h"
#include "tests/survey/listing_images.h"

namespace {

struct LastSectorCase {
  uint64_t imageBytes;
  uint64_t lastSector;
};

TEST(FindLastSector, FindsTheLastSectorThatDelivers) {
  for (const LastSectorCase& known : {LastSectorCase{512, 0},
                                      {1024, 1},
                                      {1536, 2},
                                      {4096 * 512, 4095},
                                      {4097 * 512, 4096},
                                      {4095 * 512, 4094},
                                      {1000 * 512 + 1, 1000},  // a part of a sector counts
                                      {1000 * 512 + 511, 1000},
                                      {1, 0}}) {
    SCOPED_TRACE(known.imageBytes);
    TempDir dir;
    DiskImage image(dir.file("disk.img"), known.imageBytes);
    DriveSession session(image.path());
    uint64_t last = 12345;
    ASSERT_TRUE(findLastSector(session.drive(), &last));
    EXPECT_EQ(last, known.lastSector);
  }
}

TEST(FindLastSector, DriveWithoutSectorsHasNone) {
  TempDir dir;
  DiskImage image(dir.file("disk.img"), 0);
  DriveSession session(image.path());
  uint64_t last = 0;
  EXPECT_FALSE(findLastSector(session.drive(), &last));
}

// A bad sector on the search's way reads as the end: the search stops short
// of the drive's end and a backup header looked for there fails its checks.
TEST(FindLastSector, BadSectorOnTheWayStopsTheSearchShort) {
  TempDir dir;
  DiskImage image(dir.file("disk.img"), 4096 * 512);
  DriveSession session(image.path());
  session.failReadAt(2048 * 512);
  uint64_t last = 0;
  ASSERT_TRUE(findLastSector(session.drive(), &last));
  EXPECT_EQ(last, 2047u);
}

TEST(ReadSector, SectorsFromTheLimitOnAreNotRead) {
  TempDir dir;
  DiskImage image(dir.file("disk.img"), 4096 * 512);
  image.writeSector(0, Bytes(512, 0xAA));
  DriveSession session(image.path());
  uint8_t buffer[kMaxSectorBytes];
  DWORD delivered = 99;
  // The limit times 512 is 2^63; 2^55 sectors would wrap to byte 0.
  uint64_t limit = sectorLimit(Disk{session.drive()});
  ASSERT_EQ(limit, uint64_t{1} << 54);
  for (uint64_t sector : {limit, limit + 1, uint64_t{1} << 55, UINT64_MAX}) {
    session.clearReads();
    EXPECT_FALSE(readSector(session.drive(), sector, buffer, &delivered)) << sector;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(delivered, 0u);
    EXPECT_TRUE(session.readOffsets().empty()) << sector;
  }
  EXPECT_TRUE(readSector(session.drive(), 0, buffer, &delivered));
  EXPECT_EQ(delivered, 512u);
  EXPECT_EQ(buffer[511], 0xAA);
}

// A valid primary table is used without a look at the backup or the
// drive's end.
TEST(GptTableReads, ValidPrimaryReadsNothingElse) {
  TempDir dir;
  constexpr uint64_t kDriveSectors = 4096;
  DiskImage image(dir.file("disk.img"), kDriveSectors * 512);
  GptSectors gpt = gptSectors(kDriveSectors, {{100, 199}});
  writeGptSectors(image, gpt);
  DriveSession session(image.path());
  GptTable table{};
  ASSERT_TRUE(findGptTable(session.drive(), kDriveSectors - 1, &table));
  EXPECT_EQ(table.entryArraySector, 2u);
  EXPECT_EQ(table.entryCount, 128u);
  EXPECT_EQ(table.entrySize, 128u);
  std::set<uint64_t> expected;
  for (uint64_t sector = 1; sector <= 33; ++sector) {
    expected.insert(sector * 512);
  }
  EXPECT_EQ(session.readOffsets(), expected);
}

// A failing read in the primary entry array: the backup is used.
TEST(GptTableReads, UnreadablePrimaryArrayUsesBackup) {
  TempDir dir;
  constexpr uint64_t kDriveSectors = 4096;
  DiskImage image(dir.file("disk.img"), kDriveSectors * 512);
  GptSectors gpt = gptSectors(kDriveSectors, {{100, 199}});
  writeGptSectors(image, gpt);
  DriveSession session(image.path());
  session.failReadAt(20 * 512);
  GptTable table{};
  ASSERT_TRUE(findGptTable(session.drive(), kDriveSectors - 1, &table));
  EXPECT_EQ(table.entryArraySector, gpt.backupArraySector);
}

// The entries are read one sector of the array at a time, each once, and
// the walk ends with a sector that no longer reads.
TEST(GptTableReads, EntriesAreWalkedSectorBySector) {
  TempDir dir;
  constexpr uint64_t kDriveSectors = 4096;
  DiskImage image(dir.file("disk.img"), kDriveSectors * 512);
  GptSectors gpt = gptSectors(
      kDriveSectors, {{100, 199}, {0, 0, false}, {300, 399}, {400, 499}, {500, 599}, {600, 699}});
  writeGptSectors(image, gpt);
  DriveSession session(image.path());
  GptTable table{};
  ASSERT_TRUE(findGptTable(session.drive(), kDriveSectors - 1, &table));
  session.clearReads();
  session.failReadAt(3 * 512);
  GptEntryReader reader = gptEntryReader(session.drive(), table);
  GptPartition partition{};
  std::vector<uint64_t> firstSectors;
  while (nextGptPartition(reader, &partition)) {
    firstSectors.push_back(partition.used ? partition.firstSector : 1);
  }
  EXPECT_EQ(firstSectors, (std::vector<uint64_t>{100, 1, 300, 400}));
  EXPECT_EQ(session.readOffsets(), (std::set<uint64_t>{2 * 512, 3 * 512}));
}

}  // namespace
