// The listing of GUID partition tables written by sfdisk and of mkntfs
// volumes whose boot sector is lost, checked against what The Sleuth Kit
// reads from the same images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/survey/listing_images.h"
#include "tests/survey/real_disk_tools.h"

namespace {

constexpr uint64_t kDiskSectors = 128 * 1024;  // 64 MiB

void requireTools() {
  for (const char* tool : {"sfdisk", "mkntfs", "mmls", "fsstat"}) {
    requireTool(tool);
  }
}

// A disk laid out by sfdisk with a GUID partition table: an NTFS volume, a
// Linux partition, a second NTFS volume and an empty partition.
class SfdiskGpt : public testing::Test {
 protected:
  SfdiskGpt() : image_(dir_.file("disk.img"), kDiskSectors * 512) {}

  void SetUp() override {
    requireTools();
    std::string basicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
    std::string linuxData = "0FC63DAF-8483-4772-8E69-3D69D8477DE4";
    runSfdisk(dir_, image_,
              "label: gpt\n"
              "start=2048, size=8192, type=" +
                  basicData + "\nsize=10000, type=" + linuxData +
                  "\nstart=24576, size=12000, type=" + basicData +
                  "\nsize=9000, type=" + linuxData + "\n");
    partitions_ = mmlsGptPartitions(image_.path());
    ASSERT_EQ(partitions_.size(), 4u);
    putNtfsVolume(dir_, image_, partitions_[0].start, sectorsOf(partitions_[0]), 2048);
    putNtfsVolume(dir_, image_, partitions_[2].start, sectorsOf(partitions_[2]), 4096);
    for (const MmlsPartition& partition : partitions_) {
      rows_ += rowFromFsstat(image_.path(), partition.start, partition.last + 1);
    }
    // Both volumes are seen as NTFS, with 4 and 8 sectors per cluster.
    ASSERT_NE(rows_.find(column(4) + " "), std::string::npos) << rows_;
    ASSERT_NE(rows_.find(column(8) + " "), std::string::npos) << rows_;
  }

  static uint64_t sectorsOf(const MmlsPartition& partition) {
    return partition.last + 1 - partition.start;
  }

  std::string listing() const {
    ProcessResult result = runTazzle({}, {image_.path()});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  void damage(uint64_t sector, uint32_t offset) const {
    Bytes byte = image_.readAt(sector * 512 + offset, 1);
    byte[0] ^= 0x01;
    image_.writeAt(sector * 512 + offset, byte);
  }

  TempDir dir_;
  DiskImage image_;
  std::vector<MmlsPartition> partitions_;
  std::string rows_;  // what mmls and fsstat find, as the listing's rows
};

TEST_F(SfdiskGpt, ProtectiveEntryListsTheTableAsMmlsReadsIt) {
  Bytes mbr = image_.readAt(0, 512);
  ASSERT_EQ(mbr[0x1BE + 4], 0xEE);
  EXPECT_EQ(listing(), kListingHead + driveLine(0) + rows_);
}

// sfdisk keeps the backup header in the disk's last sector and its array in
// the 32 sectors below; the primary's array begins at sector 2.
TEST_F(SfdiskGpt, DamagedPrimaryHeaderUsesBackup) {
  damage(1, 0x28);
  EXPECT_EQ(listing(), kListingHead + driveLine(0) + rows_);
}

TEST_F(SfdiskGpt, DamagedPrimaryEntryArrayUsesBackup) {
  damage(2, 0x38);  // a letter of the first entry's name
  EXPECT_EQ(listing(), kListingHead + driveLine(0) + rows_);
}

TEST_F(SfdiskGpt, DamagedPrimaryAndBackupListNothing) {
  damage(1, 0x28);
  damage(kDiskSectors - 1, 0x28);
  EXPECT_EQ(listing(), kListingHead + driveLine(0));
}

// A hybrid record as gdisk writes it: a protective entry covering the
// sectors before the first partition, then two of the table's partitions
// again as entries of the master boot record.
TEST_F(SfdiskGpt, HybridRecordListsBoth) {
  image_.writeSector(0, partitionTable({{0xEE, 1, 2047},
                                        {0x07, static_cast<uint32_t>(partitions_[0].start),
                                         static_cast<uint32_t>(sectorsOf(partitions_[0]))},
                                        {0x83, static_cast<uint32_t>(partitions_[1].start),
                                         static_cast<uint32_t>(sectorsOf(partitions_[1]))}}));
  std::vector<MmlsPartition> dos = mmlsPartitions(image_.path(), "dos");
  ASSERT_EQ(dos.size(), 3u);
  ASSERT_EQ(dos[0].slot, "000:000");
  ASSERT_EQ(dos[0].start, 1u);
  std::string expected = rows_;
  for (size_t i = 1; i < dos.size(); ++i) {
    expected += rowFromFsstat(image_.path(), dos[i].start, dos[i].last + 1);
  }
  EXPECT_EQ(listing(), kListingHead + driveLine(0) + expected);

  // The protective entry ends at sector 2047, far from the backup, which is
  // found at the disk's end all the same.
  damage(1, 0x28);
  EXPECT_EQ(listing(), kListingHead + driveLine(0) + expected);
}

// Both volumes lose their boot sector; their rows come from the backups.
// The Sleuth Kit no longer reads them.
TEST_F(SfdiskGpt, ZeroedBootSectorsAreReadFromBackups) {
  for (size_t i : {0u, 2u}) {
    image_.writeSector(partitions_[i].start, Bytes(512, 0));
    EXPECT_EQ(rowFromFsstat(image_.path(), partitions_[i].start, partitions_[i].last + 1),
              otherRow(partitions_[i].start, partitions_[i].last + 1));
  }
  EXPECT_EQ(listing(), kListingHead + driveLine(0) + rows_);
}

// A DOS table with a primary and a logical NTFS volume, both with their
// boot sectors zeroed.
TEST(RealBackupBootSector, ZeroedBootSectorsInDosTableAreReadFromBackups) {
  requireTools();
  TempDir dir;
  DiskImage image(dir.file("disk.img"), kDiskSectors * 512);
  std::string name = image.path();
  runSfdisk(dir, image,
            "label: dos\n" + name + "1 : start=2048, size=8192, type=7\n" + name +
                "2 : start=12288, size=40000, type=5\n" + name + "5 : size=10000, type=83\n" +
                name + "6 : size=12001, type=7\n");
  std::vector<MmlsPartition> partitions = mmlsPartitions(image.path());
  ASSERT_EQ(partitions.size(), 3u);
  std::string expected;
  for (size_t i : {0u, 2u}) {
    putNtfsVolume(dir, image, partitions[i].start, partitions[i].last + 1 - partitions[i].start,
                  i == 0 ? 1024 : 8192);
  }
  for (const MmlsPartition& partition : partitions) {
    expected += rowFromFsstat(image.path(), partition.start, partition.last + 1);
  }
  ASSERT_NE(expected.find(column(2) + " "), std::string::npos) << expected;
  ASSERT_NE(expected.find(column(16) + " "), std::string::npos) << expected;
  for (size_t i : {0u, 2u}) {
    image.writeSector(partitions[i].start, Bytes(512, 0));
  }
  ProcessResult result = runTazzle({}, {image.path()});
  EXPECT_EQ(result.out, kListingHead + driveLine(0) + expected);
}

// A volume without a partition table is known by its boot sector in sector
// 0 alone: with that sector zeroed, nothing tells a volume is there.
TEST(RealBackupBootSector, BareVolumeWithZeroedBootSectorListsNothing) {
  requireTool("mkntfs");
  TempDir dir;
  DiskImage image(dir.file("volume.img"), 16 * 2048 * 512);
  ProcessResult made = runProgram({"mkntfs", "-F", "-Q", "-q", image.path()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  image.writeSector(0, Bytes(512, 0));
  EXPECT_EQ(runTazzle({}, {image.path()}).out, kListingHead + driveLine(0));
}

}  // namespace
