// The volume's allocation bitmap read from a crafted record 6 and its
// clusters: the state of clusters and how far it holds, what the bitmap
// can't tell, and the records that are not $Bitmap.
#include "ntfs/volume_bitmap.h"

#include <gtest/gtest.h>

#include "tests/ntfs/ntfs_test_support.h"
#include "tests/support/ntfs_builder.h"

namespace {

constexpr uint32_t kFirstSector = 63;
constexpr uint8_t kClusterSectors = 1;  // 512-byte clusters: 4096 bits in one
constexpr uint32_t kMftOffset = 64;
constexpr uint64_t kBitmapLcn = 400;

struct BitmapVolume {
  TempDir work;
  VolumeBuilder volume{work.file("disk.img"), 2048, kFirstSector, kClusterSectors, kMftOffset};

  // Record 6 with a bitmap stream of `dataSize` bytes in two runs: one
  // cluster at kBitmapLcn, one at kBitmapLcn + 10 (further clusters, if the
  // size asks for them, lie in neither).
  void putBitmap(uint64_t dataSize, const std::u16string& name = u"$Bitmap", uint16_t flags = 1) {
    RecordBuilder record(flags);
    record.fileName(5, name).data(runList({{1, kBitmapLcn}, {1, 10}}), dataSize);
    volume.putRecord(6, record.finish());
  }
};

TEST(VolumeBitmap, TellsEachClusterAndHowFarItsStateHolds) {
  BitmapVolume v;
  v.putBitmap(1024);
  // Clusters 0-9 taken, 10-15 free, 16 taken; in the second bitmap
  // cluster (clusters 4096 on) 4100 taken.
  v.volume.putCluster(kBitmapLcn, Bytes{0xFF, 0x03, 0x01});
  v.volume.putCluster(kBitmapLcn + 10, Bytes{0x10});
  VolumeFixture volume(kFirstSector, kClusterSectors, kMftOffset);
  DriveSession drive(v.volume.path());
  ASSERT_NE(drive.drive(), INVALID_HANDLE_VALUE);
  VolumeBitmap* bitmap = loadVolumeBitmap(*volume, drive.drive());
  ASSERT_NE(bitmap, nullptr);
  struct Case {
    uint64_t lcn;
    uint64_t count;
    ClusterState state;
    uint64_t same;
  } cases[] = {
      {0, 100, ClusterState::Allocated, 10},
      {3, 4, ClusterState::Allocated, 4},  // no further than asked
      {10, 100, ClusterState::Free, 6},
      {16, 1, ClusterState::Allocated, 1},
      {17, 10000, ClusterState::Free, 4096 - 17},  // up to the end of the bitmap's cluster
      {4096, 10, ClusterState::Free, 4},
      {4100, 10, ClusterState::Allocated, 1},
      {8191, 5, ClusterState::Free, 1},
      {8192, 5, ClusterState::Unknown, 5},  // beyond the bitmap's data size
      {1ull << 40, 5, ClusterState::Unknown, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lcn);
    uint64_t same = 0;
    EXPECT_EQ(clusterState(*bitmap, c.lcn, c.count, drive.drive(), &same), c.state);
    EXPECT_EQ(same, c.same);
  }
  destroyVolumeBitmap(bitmap);
}

TEST(VolumeBitmap, APartNotOnTheDiskIsUnknown) {
  BitmapVolume v;
  v.putBitmap(3 * 512);  // a third cluster no run holds
  VolumeFixture volume(kFirstSector, kClusterSectors, kMftOffset);
  DriveSession drive(v.volume.path());
  VolumeBitmap* bitmap = loadVolumeBitmap(*volume, drive.drive());
  ASSERT_NE(bitmap, nullptr);
  uint64_t same = 0;
  EXPECT_EQ(clusterState(*bitmap, 2 * 4096 + 5, 10, drive.drive(), &same), ClusterState::Unknown);
  EXPECT_EQ(same, 10u);
  EXPECT_EQ(clusterState(*bitmap, 5, 1, drive.drive(), &same), ClusterState::Free);
  destroyVolumeBitmap(bitmap);
}

TEST(VolumeBitmap, OnlyRecordSixInUseNamedBitmapInTheRoot) {
  struct Case {
    const char* title;
    std::u16string name;
    uint16_t flags;
  } cases[] = {
      {"another name", u"$Bitmaq", 1},
      {"not in use", u"$Bitmap", 0},
      {"a name of another length", u"$Bitmap2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    BitmapVolume v;
    v.putBitmap(512, c.name, c.flags);
    VolumeFixture volume(kFirstSector, kClusterSectors, kMftOffset);
    DriveSession drive(v.volume.path());
    EXPECT_EQ(loadVolumeBitmap(*volume, drive.drive()), nullptr);
  }
  BitmapVolume empty;
  VolumeFixture volume(kFirstSector, kClusterSectors, kMftOffset);
  DriveSession drive(empty.volume.path());
  EXPECT_EQ(loadVolumeBitmap(*volume, drive.drive()), nullptr) << "no record 6 at all";
}

}  // namespace
