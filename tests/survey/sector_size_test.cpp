// Drives of sectors larger than 512 bytes: the size found from what an
// image holds, and the listing counting in the drive's own sectors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "survey/drive_sectors.h"
#include "tests/support/drive_session.h"
#include "tests/support/fixtures.h"
#include "tests/survey/listing_images.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// An NTFS boot sector that counts in sectors of `sectorBytes`.
Bytes bootSectorOf(uint32_t sectorBytes, uint8_t clusterSectors, uint64_t mftCluster,
                   uint64_t totalSectors = 0) {
  Bytes boot = ntfsBootSector(clusterSectors, mftCluster, totalSectors);
  putLe(boot, 0x0B, sectorBytes, 2);
  return boot;
}

// A GUID partition table of 4096-byte sectors on a drive of `driveSectors`
// of them: the header in sector 1 and its array from sector 2 on, the
// backup header in the last sector and its array just below it.
void writeGpt4k(const DiskImage& image, uint64_t driveSectors, const std::vector<GptEntry>& entries,
                bool withPrimary) {
  Bytes array = gptEntryArray(entries);  // 16 KiB: four sectors
  uint64_t backupHeader = driveSectors - 1;
  uint64_t backupArray = backupHeader - array.size() / 4096;
  image.writeAt(0, protectiveMbr(driveSectors));
  if (withPrimary) {
    image.writeAt(4096, gptHeader(1, backupHeader, 2, array));
    image.writeAt(2 * 4096, array);
  }
  image.writeAt(backupArray * 4096, array);
  image.writeAt(backupHeader * 4096, gptHeader(backupHeader, 1, backupArray, array));
}

struct SizeCase {
  const char* name;
  std::function<void(const DiskImage&)> write;
  uint32_t sectorBytes;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class FindSectorBytes : public testing::TestWithParam<SizeCase> {};

TEST_P(FindSectorBytes, FromWhatTheImageHolds) {
  const SizeCase& c = GetParam();
  TempDir dir;
  DiskImage image(dir.file("disk.img"), 8 * kMiB);
  c.write(image);
  DriveSession session(image.path());
  EXPECT_EQ(findSectorBytes(session.drive()), c.sectorBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Images, FindSectorBytes,
    testing::Values(
        SizeCase{"BareVolumeSaysItsOwn",
                 [](const DiskImage& image) { image.writeAt(0, bootSectorOf(4096, 1, 4)); }, 4096},
        SizeCase{"BareVolumeOf2048",
                 [](const DiskImage& image) { image.writeAt(0, bootSectorOf(2048, 2, 4)); }, 2048},
        SizeCase{"BareVolumeOf512",
                 [](const DiskImage& image) { image.writeAt(0, bootSectorOf(512, 8, 4)); }, 512},
        // A boot sector naming no valid size says nothing.
        SizeCase{"BareVolumeOfNoSize",
                 [](const DiskImage& image) { image.writeAt(0, bootSectorOf(3000, 8, 4)); }, 512},
        SizeCase{"GptHeaderAtByte4096",
                 [](const DiskImage& image) {
                   writeGpt4k(image, 2048, {{256, 511}}, true);
                 },
                 4096},
        SizeCase{"GptBackupHeaderAlone",
                 [](const DiskImage& image) {
                   writeGpt4k(image, 2048, {{256, 511}}, false);
                 },
                 4096},
        SizeCase{"GptOf512",
                 [](const DiskImage& image) {
                   image.writeAt(0, protectiveMbr(16384));
                   writeGptSectors(image, gptSectors(16384, {{100, 199}}));
                 },
                 512},
        SizeCase{"MbrEntryLeadsToA4096BootSector",
                 [](const DiskImage& image) {
                   image.writeAt(0, partitionTable({{0x83, 100, 50}, {0x07, 256, 1000}}));
                   image.writeAt(256 * 4096, bootSectorOf(4096, 1, 4));
                 },
                 4096},
        // A boot sector of 4096-byte sectors where a 512-byte count puts
        // it is a volume copied onto a drive of 512-byte sectors.
        SizeCase{"MbrEntryAt512LeavesItAt512",
                 [](const DiskImage& image) {
                   image.writeAt(0, partitionTable({{0x07, 256, 1000}}));
                   image.writeAt(256 * 512, bootSectorOf(4096, 1, 4));
                 },
                 512},
        // With the boot sector gone, its backup in the partition's last
        // sector, or in the drive's last one for a volume without a table.
        SizeCase{"MbrEntryLeadsToABackupOf4096",
                 [](const DiskImage& image) {
                   image.writeAt(0, partitionTable({{0x07, 256, 1000}}));
                   image.writeAt(1255 * 4096, bootSectorOf(4096, 1, 4));
                 },
                 4096},
        SizeCase{"BackupInTheDrivesLastSector",
                 [](const DiskImage& image) {
                   image.writeAt(8 * kMiB - 4096, bootSectorOf(4096, 1, 4));
                 },
                 4096},
        SizeCase{
            "BackupOf512InTheLastSector",
            [](const DiskImage& image) { image.writeAt(8 * kMiB - 512, bootSectorOf(512, 8, 4)); },
            512},
        SizeCase{"NothingSays", [](const DiskImage&) {}, 512}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// The listing names the size in the drive's line and counts every column
// in sectors of that size.
TEST(ListingOf4096ByteSectors, CountsInTheDrivesSectors) {
  TempDir dir;
  DiskImage gpt(dir.file("gpt.img"), 8 * kMiB);
  writeGpt4k(gpt, 2048, {{256, 511}, {600, 699}}, true);
  gpt.writeAt(256 * 4096, bootSectorOf(4096, 2, 3));
  DiskImage mbr(dir.file("mbr.img"), 8 * kMiB);
  mbr.writeAt(0, partitionTable({{0x07, 256, 1000}, {0x83, 1300, 10}}));
  mbr.writeAt(256 * 4096, bootSectorOf(4096, 1, 4));
  DiskImage bare(dir.file("bare.img"), 8 * kMiB);
  bare.writeAt(0, bootSectorOf(4096, 1, 4, 2047));
  ProcessResult result = runTazzle({}, {gpt.path(), mbr.path(), bare.path()});
  const std::string drive4k = " (sectors of 4096 bytes)\n";
  EXPECT_EQ(result.out, kListingHead + "\nDrive: 0" + drive4k + ntfsRow(256, 512, 2, 6) +
                            otherRow(600, 700) + "\nDrive: 1" + drive4k + ntfsRow(256, 1256, 1, 4) +
                            otherRow(1300, 1310) + "\nDrive: 2" + drive4k + ntfsRow(0, 2048, 1, 4));
  EXPECT_EQ(result.exitCode, 2);
}

// A block device says the size of its sectors itself (BLKSSZGET), whatever
// its contents say: a loop device of 4096-byte sectors over an image whose
// boot sector counts 512, and one of 512 over an image whose boot sector
// counts 4096.
TEST(BlockDeviceSectorSize, TheDevicesOwnSizeWins) {
  requireTool("losetup");
  for (uint32_t deviceBytes : {4096u, 512u}) {
    SCOPED_TRACE(deviceBytes);
    TempDir dir;
    DiskImage image(dir.file("disk.img"), 8 * kMiB);
    image.writeAt(0, bootSectorOf(deviceBytes == 4096 ? 512 : 4096, 8, 4));
    ProcessResult attached = runProgram({"losetup", "--sector-size", std::to_string(deviceBytes),
                                         "--find", "--show", image.path()});
    ASSERT_EQ(attached.exitCode, 0) << attached.err;
    std::string device = attached.out.substr(0, attached.out.find('\n'));
    {
      DriveSession session(device);
      EXPECT_EQ(driveSectorBytes(session.drive()), deviceBytes);
      EXPECT_EQ(findSectorBytes(session.drive()), deviceBytes);
    }
    EXPECT_EQ(runProgram({"losetup", "--detach", device}).exitCode, 0);
  }
}

// An image file reports no size of its own.
TEST(BlockDeviceSectorSize, AnImageFileReportsNone) {
  TempDir dir;
  DiskImage image(dir.file("disk.img"), kMiB);
  DriveSession session(image.path());
  EXPECT_EQ(driveSectorBytes(session.drive()), 0u);
}

}  // namespace
