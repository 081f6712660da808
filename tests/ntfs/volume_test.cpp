// The volume's geometry: the record size its boot sector gives, and the
// sums that place clusters and records, which stop at the last position a
// drive can have.
#include "ntfs/volume.h"

#include <gtest/gtest.h>

#include <string>

#include "ntfs/mft_map.h"
#include "tests/ntfs/ntfs_test_support.h"

namespace {

constexpr uint32_t kFirstSector = 64;
constexpr uint64_t kVolumeSectors = 1024;

// An NTFS boot sector with the fields the record size is read from.
Bytes bootSector(uint16_t sectorBytes, uint8_t clusterCode, uint8_t recordCode) {
  Bytes boot(512, 0);
  const char oem[] = "NTFS    ";
  std::copy(oem, oem + 8, boot.begin() + 3);
  boot[0x0B] = static_cast<uint8_t>(sectorBytes);
  boot[0x0C] = static_cast<uint8_t>(sectorBytes >> 8);
  boot[0x0D] = clusterCode;
  boot[0x40] = recordCode;
  boot[510] = 0x55;
  boot[511] = 0xAA;
  return boot;
}

struct RecordSizeCase {
  const char* name;
  uint32_t clusterSectors;  // the volume's, in 512-byte units
  uint32_t sectorBytes;     // the drive's
  Bytes boot;               // at the volume's first sector, when not empty
  Bytes backup;             // in the drive's last sector of the volume, when not empty
  uint32_t recordBytes;     // what the volume takes; 0: unknown
};

void PrintTo(const RecordSizeCase& c, std::ostream* out) { *out << c.name; }

class ReadRecordSize : public testing::TestWithParam<RecordSizeCase> {};

TEST_P(ReadRecordSize, FromTheBootSectorOrItsBackup) {
  const RecordSizeCase& c = GetParam();
  TempDir directory;
  DiskImage image(directory.file("disk.img"), (kFirstSector + kVolumeSectors) * 512);
  if (!c.boot.empty()) {
    image.writeSector(kFirstSector, c.boot);
  }
  if (!c.backup.empty()) {
    image.writeAt((kFirstSector + kVolumeSectors) * 512 - c.sectorBytes, c.backup);
  }
  VolumeFixture volume(kFirstSector, c.clusterSectors, 32);
  volume->endSector = kFirstSector + kVolumeSectors;
  volume->sectorBytes = c.sectorBytes;
  DriveSession drive(image.path());
  readRecordSize(*volume, drive.drive());
  EXPECT_EQ(volume->recordBytes, c.recordBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Boots, ReadRecordSize,
    testing::Values(
        // 0xF6 is 2^10 bytes; 0xF4 2^12.
        RecordSizeCase{"NegativeExponent1024", 8, 512, bootSector(512, 8, 0xF6), {}, 1024},
        RecordSizeCase{"NegativeExponent4096", 8, 512, bootSector(512, 8, 0xF4), {}, 4096},
        // A positive value counts clusters: one of 4096 bytes.
        RecordSizeCase{"OneClusterOf4096", 8, 4096, bootSector(4096, 1, 1), {}, 4096},
        RecordSizeCase{"TwoClustersOf2048", 4, 512, bootSector(512, 4, 2), {}, 4096},
        // Clusters of 2 MiB (0xF4 sectors) with records of 1024 bytes.
        RecordSizeCase{"ClustersOf2MiB", 4096, 512, bootSector(512, 0xF4, 0xF6), {}, 1024},
        // Sizes outside 1024 to 4096, or no power of two, are not taken.
        RecordSizeCase{"Record8192NotTaken", 8, 512, bootSector(512, 8, 0xF3), {}, 0},
        RecordSizeCase{"Record512NotTaken", 1, 512, bootSector(512, 1, 1), {}, 0},
        RecordSizeCase{"ThreeClustersNotTaken", 2, 512, bootSector(512, 2, 3), {}, 0},
        // A boot sector of another cluster size is not this volume's.
        RecordSizeCase{"OtherClusterSize", 8, 512, bootSector(512, 16, 0xF4), {}, 0},
        // The backup in the volume's last sector, of the drive's size.
        RecordSizeCase{"BackupOf512", 8, 512, {}, bootSector(512, 8, 0xF4), 4096},
        RecordSizeCase{"BackupOf4096", 8, 4096, {}, bootSector(4096, 1, 1), 4096},
        RecordSizeCase{"BackupWhenTheBootIsNoNtfs", 8, 512, Bytes(512, 0x11),
                       bootSector(512, 8, 0xF6), 1024},
        RecordSizeCase{"NeitherLeavesItUnknown", 8, 512, {}, {}, 0}),
    [](const testing::TestParamInfo<RecordSizeCase>& info) {
      return std::string(info.param.name);
    });

// Sums that would reach byte 2^63 of the drive, or wrap past 2^64, stop at
// the limit, where no read is made.
TEST(VolumeSums, StopAtTheLimitInsteadOfWrapping) {
  VolumeFixture volume(kFirstSector, 4096, 32);
  EXPECT_EQ(clusterSector(*volume, 10), kFirstSector + 40960u);
  uint64_t lastCluster = (kSectorLimit - 1 - kFirstSector) / 4096;
  EXPECT_EQ(clusterSector(*volume, lastCluster), kFirstSector + lastCluster * 4096);
  EXPECT_EQ(clusterSector(*volume, lastCluster + 1), kSectorLimit);
  EXPECT_EQ(clusterSector(*volume, uint64_t{1} << 52), kSectorLimit);  // would wrap to 64
  EXPECT_EQ(clusterSector(*volume, UINT64_MAX), kSectorLimit);
  EXPECT_EQ(recordSector(*volume, 3), kFirstSector + 32 + 6u);
  EXPECT_EQ(recordSector(*volume, uint64_t{1} << 62), kSectorLimit);
}

// Without a map, record n lies n records of the volume's size behind the
// MFT's first sector.
TEST(VolumeSums, RecordsAreAsLargeAsTheVolumeSays) {
  VolumeFixture volume(kFirstSector, 8, 32);
  EXPECT_EQ(recordSector(*volume, 5), kFirstSector + 32 + 10u);
  volume->recordBytes = 4096;
  EXPECT_EQ(recordSector(*volume, 5), kFirstSector + 32 + 40u);
}

}  // namespace
