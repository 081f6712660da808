// Run lists damaged into claiming far more of the drive than a file can
// hold. One damaged record may cost that record, never the records behind
// it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/crafted_volume.h"
#include "tests/support/ntfs_builder.h"

namespace {

using namespace crafted;

constexpr uint64_t kTotalSectors = 4096;

Bytes text(const std::string& content) { return Bytes(content.begin(), content.end()); }

// A run of 2^40 clusters from cluster 1 in a file of one allocated
// cluster: stored as copied whole, it would hide every sector behind
// cluster 1, the rest of the MFT included, and after.txt would be lost
// without a word. Only the file's allocation is stored.
TEST(HostileRuns, ARunClaimingTheWholeDriveHidesNoRecordBehindIt) {
  TempDir work;
  std::string out = work.file("out");
  mkdir(out.c_str(), 0755);
  VolumeBuilder volume(work.file("disk.img"), kTotalSectors, kFirstSector, kClusterSectors,
                       kMftOffset);
  volume.putRoot();
  RecordBuilder hostile(kFile);
  hostile.fileName(kRoot, u"hostile.bin").data(runList({{uint64_t{1} << 40, 1}}), kClusterBytes);
  volume.putRecord(16, hostile.finish());
  volume.putCluster(1, text("first cluster"));
  RecordBuilder after(kFile);
  after.fileName(kRoot, u"after.txt").data(text("still here"));
  volume.putRecord(17, after.finish());
  ProcessResult result = runTazzle(volume.arguments(out, kTotalSectors), {volume.path()});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "\n\\hostile.bin\n\\after.txt\n");
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"after.txt", "hostile.bin"}));
}

}  // namespace
