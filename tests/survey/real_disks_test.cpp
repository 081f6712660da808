// The listing of disks laid out by real tools: partition tables written by
// sfdisk and volumes by mkntfs, checked against what The Sleuth Kit reads
// from the same image (mmls for the partitions, fsstat for the volumes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/survey/listing_images.h"
#include "tests/survey/real_disk_tools.h"

namespace {

TEST(RealDisks, SfdiskExtendedChainMatchesMmls) {
  for (const char* tool : {"sfdisk", "mkntfs", "mmls", "fsstat"}) {
    requireTool(tool);
  }
  TempDir dir;
  DiskImage image(dir.file("disk.img"), 64 * 1024 * 1024);
  // A primary NTFS partition, then an extended partition holding four
  // logical ones, the second of them NTFS.
  std::string name = image.path();
  std::string script = "label: dos\n" + name + "1 : start=2048, size=8192, type=7\n" + name +
                       "2 : start=12288, size=100000, type=5\n" + name +
                       "5 : size=10000, type=83\n" + name + "6 : size=12000, type=7\n" + name +
                       "7 : size=9000, type=b\n" + name + "8 : size=7000, type=83\n";
  writeFileBytes(dir.file("layout"), Bytes(script.begin(), script.end()));
  ProcessResult written =
      runProgram({"sh", "-c", "sfdisk -q \"$0\" < \"$1\"", image.path(), dir.file("layout")});
  ASSERT_EQ(written.exitCode, 0) << written.err;

  std::vector<MmlsPartition> partitions = mmlsPartitions(image.path());
  ASSERT_EQ(partitions.size(), 5u);
  ASSERT_EQ(partitions[0].slot, "000:000");
  ASSERT_EQ(partitions[4].slot, "004:000");  // the fourth extended boot record
  putNtfsVolume(dir, image, partitions[0].start, partitions[0].last + 1 - partitions[0].start,
                2048);
  putNtfsVolume(dir, image, partitions[2].start, partitions[2].last + 1 - partitions[2].start,
                4096);

  std::string expected;
  for (const MmlsPartition& partition : partitions) {
    expected += rowFromFsstat(image.path(), partition.start, partition.last + 1);
  }
  EXPECT_NE(expected.find(column(4) + " "), std::string::npos);  // both volumes seen as NTFS
  EXPECT_NE(expected.find(column(8) + " "), std::string::npos);
  ProcessResult result = runTazzle({}, {image.path()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, kListingHead + driveLine(0) + expected);
}

// A volume without a partition table: mkntfs's boot sector ends in 55 AA
// and holds boot code where a table's entries would be.
TEST(RealDisks, BareMkntfsVolumeIsOnePartition) {
  for (const char* tool : {"mkntfs", "fsstat"}) {
    requireTool(tool);
  }
  TempDir dir;
  for (uint32_t clusterBytes : {1024u, 4096u, 65536u}) {
    SCOPED_TRACE(clusterBytes);
    constexpr uint64_t kSectors = 64 * 2048;
    DiskImage image(dir.file("volume.img"), kSectors * 512);
    ProcessResult made =
        runProgram({"mkntfs", "-F", "-Q", "-q", "-c", std::to_string(clusterBytes), image.path()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Bytes boot = image.readAt(0, 512);
    ASSERT_EQ(boot[510], 0x55);
    ASSERT_EQ(boot[511], 0xAA);
    // The volume ends where the image does.
    std::string expected = rowFromFsstat(image.path(), 0, kSectors);
    ASSERT_NE(expected, otherRow(0, kSectors));
    ProcessResult result = runTazzle({}, {image.path()});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, kListingHead + driveLine(0) + expected);
  }
}

}  // namespace
