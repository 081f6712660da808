// The backup boot sector: a partition whose first sector is not NTFS, or
// cannot be read, takes its row's last two columns from the NTFS boot
// sector in its last sector.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "survey/listing.h"
#include "tests/support/drive_session.h"
#include "tests/support/fixtures.h"
#include "tests/survey/listing_images.h"

namespace {

constexpr uint64_t kDriveSectors = 4096;

struct SectorWrite {
  uint64_t sector;
  Bytes bytes;
};

struct BackupCase {
  const char* name;
  std::vector<SectorWrite> writes;
  std::string rows;  // what follows "\nDrive: 0\n"
};

// Boot sectors for the sectors around a partition's last one, each with its
// own values, so a row shows which sector it was taken from.
const Bytes kBackup = ntfsBootSector(4, 7);
const Bytes kDecoyBelow = ntfsBootSector(1, 1);
const Bytes kDecoyAbove = ntfsBootSector(2, 2);

std::vector<BackupCase> backupCases() {
  return {
      {"ZeroedFirstSectorTakesBackupFromLastSector",
       {{0, partitionTable({{0x07, 100, 100}})},
        {198, kDecoyBelow},
        {199, kBackup},
        {200, kDecoyAbove}},
       ntfsRow(100, 200, 4, 28)},
      {"FirstSectorOfOtherKindTakesBackup",
       {{0, partitionTable({{0x07, 100, 100}})}, {100, fatBootSector()}, {199, kBackup}},
       ntfsRow(100, 200, 4, 28)},
      {"NtfsFirstSectorWinsOverBackup",
       {{0, partitionTable({{0x07, 100, 100}})}, {100, ntfsBootSector(8, 3)}, {199, kBackup}},
       ntfsRow(100, 200, 8, 24)},
      {"NeitherNtfsIsRowWithoutParameters",
       {{0, partitionTable({{0x07, 100, 100}})}, {100, fatBootSector()}, {199, fatBootSector()}},
       otherRow(100, 200)},
      {"PartitionOfTwoSectorsHasBackupInSecond",
       {{0, partitionTable({{0x07, 100, 2}})}, {101, kBackup}, {102, kDecoyAbove}},
       ntfsRow(100, 102, 4, 28)},
      // One sector is both first and last; the sector above is not the
      // partition's.
      {"PartitionOfOneSectorHasNoBackup",
       {{0, partitionTable({{0x07, 100, 1}, {0x07, 300, 0}})}, {101, kDecoyAbove}, {301, kBackup}},
       otherRow(100, 101) + otherRow(300, 300)},
      // The partition runs past the drive's end: the first sector reads,
      // the last does not.
      {"UnreadableLastSectorIsRowWithoutParameters",
       {{0, partitionTable({{0x07, 100, 10000}})}, {kDriveSectors - 1, kBackup}},
       otherRow(100, 10100)},
      {"FirstSectorPastDriveEndLeavesRowOpen",
       {{0, partitionTable({{0x07, 5000, 100}, {0x83, 10, 10}})}},
       rowStart(5000, 5100) + otherRow(10, 20)},
      {"LogicalPartitionTakesBackup",
       {{0, partitionTable({{0x05, 1000, 2000}})},
        {1000, partitionTable({{0x07, 63, 500}})},
        {1562, kBackup}},
       ntfsRow(1063, 1563, 4, 28)},
      // The last sector of a GPT partition is its last LBA; the end column
      // is one past it.
      {"GptPartitionTakesBackupFromLastLba",
       [] {
         GptSectors gpt = gptSectors(kDriveSectors, {{2048, 3071}, {100, 199}});
         std::vector<SectorWrite> writes = {{0, protectiveMbr(kDriveSectors)},
                                            {1, gpt.primaryHeader},
                                            {2, gpt.primaryArray},
                                            {gpt.backupArraySector, gpt.backupArray},
                                            {gpt.backupHeaderSector, gpt.backupHeader},
                                            {3070, kDecoyBelow},
                                            {3071, kBackup},
                                            {3072, kDecoyAbove},
                                            {199, ntfsBootSector(16, 1)}};
         return writes;
       }(),
       ntfsRow(2048, 3072, 4, 28) + ntfsRow(100, 200, 16, 16)},
  };
}

void PrintTo(const BackupCase& backup, std::ostream* out) { *out << backup.name; }

class BackupBootTest : public testing::TestWithParam<BackupCase> {};

TEST_P(BackupBootTest, PrintsRows) {
  const BackupCase& backup = GetParam();
  TempDir dir;
  DiskImage image(dir.file("disk.img"), kDriveSectors * 512);
  for (const SectorWrite& write : backup.writes) {
    image.writeSector(write.sector, write.bytes);
  }
  ProcessResult result = runTazzle({}, {image.path()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, kListingHead + driveLine(0) + backup.rows);
}

INSTANTIATE_TEST_SUITE_P(Partitions, BackupBootTest, testing::ValuesIn(backupCases()),
                         [](const testing::TestParamInfo<BackupCase>& info) {
                           return std::string(info.param.name);
                         });

// A bare volume is recognised by its boot sector in sector 0 alone; with
// that sector zeroed the drive has neither a table nor a boot sector to
// list, and its backup at the end is not looked for.
TEST(BackupBootSector, BareVolumeWithZeroedSectorZeroListsNothing) {
  TempDir dir;
  DiskImage image(dir.file("disk.img"), kDriveSectors * 512);
  image.writeSector(kDriveSectors - 1, ntfsBootSector(8, 4, kDriveSectors - 1));
  EXPECT_EQ(runTazzle({}, {image.path()}).out, kListingHead + driveLine(0));
}

// Boot sectors that fail to read, in process: the drive opened through the
// platform layer with chosen reads failing.
class UnreadableBootSector : public testing::Test {
 protected:
  UnreadableBootSector() : image_(dir_.file("disk.img"), kDriveSectors * 512) {
    image_.writeSector(0, partitionTable({{0x07, 100, 100}, {0x83, 10, 10}}));
    image_.writeSector(100, ntfsBootSector(8, 3));
  }

  std::string listing(const std::vector<uint64_t>& failingSectors) {
    DriveSession session(image_.path());
    for (uint64_t sector : failingSectors) {
      session.failReadAt(sector * 512);
    }
    return captureStdout([&] { listDrive(session.drive()); });
  }

  TempDir dir_;
  DiskImage image_;
};

TEST_F(UnreadableBootSector, BackupCompletesRowOfUnreadableFirstSector) {
  image_.writeSector(199, kBackup);
  EXPECT_EQ(listing({100}), ntfsRow(100, 200, 4, 28) + otherRow(10, 20));
}

TEST_F(UnreadableBootSector, BackupOfOtherKindLeavesRowOpen) {
  image_.writeSector(199, fatBootSector());
  EXPECT_EQ(listing({100}), rowStart(100, 200) + otherRow(10, 20));
}

TEST_F(UnreadableBootSector, BothUnreadableLeaveRowOpen) {
  image_.writeSector(199, kBackup);
  EXPECT_EQ(listing({100, 199}), rowStart(100, 200) + otherRow(10, 20));
}

TEST_F(UnreadableBootSector, UnreadableBackupOfReadFirstSectorEndsRow) {
  image_.writeSector(100, fatBootSector());
  EXPECT_EQ(listing({199}), otherRow(100, 200) + otherRow(10, 20));
}

}  // namespace
