// Shared blocks and cluster reads from an image file.
#include "ntfs/sector_buffer.h"

#include <gtest/gtest.h>

#include <memory>

#include "ntfs/shared_block.h"
#include "ntfs/volume.h"
#include "tests/support/drive_session.h"
#include "tests/support/fixtures.h"

namespace {

// A new block starts with one hold and blockAddRef adds a second, so it takes two releases to free
// it. Null passes through both calls without effect.
TEST(SharedBlock, LivesAsLongAsItsHolders) {
  EXPECT_EQ(blockAddRef(nullptr), nullptr);
  blockRelease(nullptr);
  uint8_t* block = blockAlloc(64);
  ASSERT_NE(block, nullptr);
  // The caller's pointer itself must suit any ordinary type, whatever is kept along with the
  // block.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
  EXPECT_EQ(blockAddRef(block), block);
  block[63] = 7;
  blockRelease(block);
  EXPECT_EQ(block[63], 7);  // still held once; the sanitizer build would catch a use after free
  blockRelease(block);
}

// Adding i / 512 makes neighbouring sectors differ. The plain index repeats every 256 bytes and
// would make all sectors alike, hiding a read from the wrong one. Sector 3 starts with the byte 3.
Bytes numbered(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(i / 512 + i);
  }
  return bytes;
}

class ReadAt : public testing::Test {
 protected:
  TempDir work;
  Volume partition{};
  // Eight sectors of 512 bytes make each read 4096 bytes long. The other fields of the volume stay
  // zero.
  void SetUp() override { partition.clusterSectors = 8; }
};

// Sector 3 is no multiple of the cluster size: the sector number is used as given and not rounded
// down to a cluster.
TEST_F(ReadAt, ReadsOneClusterFromAnySector) {
  DiskImage image(work.file("d.img"), 64 * 512);
  Bytes content = numbered(64 * 512);
  image.writeAt(0, content);
  DriveSession session(image.path());
  SectorBuffer buffer;
  // A stale error shows that a successful read resets the last error to 0.
  SetLastError(1234);
  ASSERT_TRUE(buffer.readAt(partition, 3, session.drive()));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(buffer.size, 4096u);
  EXPECT_EQ(Bytes(buffer.data, buffer.data + buffer.size),
            Bytes(content.begin() + 3 * 512, content.begin() + 3 * 512 + 4096));
  uint8_t* block = buffer.data;
  ASSERT_TRUE(buffer.readAt(partition, 0, session.drive()));
  EXPECT_EQ(buffer.data, block);  // the block is reused
}

// Sector 2^23 starts at byte 2^32, whose low 32 bits are all zero. If the high part were lost, the
// read would come from byte 0 and return zeros instead of AB CD.
TEST_F(ReadAt, SectorBeyondFourGigabytesUsesTheHighPart) {
  DiskImage image(work.file("big.img"), (uint64_t{1} << 32) + 8192);  // sparse on disk
  image.writeAt(uint64_t{1} << 32, {0xAB, 0xCD});
  DriveSession session(image.path());
  SectorBuffer buffer;
  ASSERT_TRUE(buffer.readAt(partition, uint64_t{1} << 23, session.drive()));
  EXPECT_EQ(buffer.data[0], 0xAB);
  EXPECT_EQ(buffer.data[1], 0xCD);
  EXPECT_EQ(session.readOffsets().count(uint64_t{1} << 32), 1u);
}

// A cluster that exists only in part counts as a failure, with no short read handed out. Failing
// also empties the buffer, so stale data cannot be mistaken for the result, and the later good
// read has to get a block again.
TEST_F(ReadAt, ReadPastTheDriveEndSaysSoAndTheNextReadStartsAfresh) {
  DiskImage image(work.file("d.img"), 20 * 512);
  DriveSession session(image.path());
  SectorBuffer buffer;
  EXPECT_FALSE(buffer.readAt(partition, 16, session.drive()));  // 4 of 8 sectors exist
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SECTOR_NOT_FOUND));
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_FALSE(buffer.readAt(partition, 20, session.drive()));  // at the end: no bytes at all
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SECTOR_NOT_FOUND));
  EXPECT_TRUE(buffer.readAt(partition, 8, session.drive()));
  EXPECT_NE(buffer.data, nullptr);
}

// At 512 bytes a sector, 2^54 gives byte 2^63, too large for a signed 64-bit offset. The wrap of
// 2^55 is the treacherous case: byte 0 exists in this image, so the read would succeed with the
// wrong data. The range therefore has to be checked before multiplying.
TEST_F(ReadAt, NoSectorPastByte2To63) {
  DiskImage image(work.file("d.img"), 20 * 512);
  DriveSession session(image.path());
  SectorBuffer buffer;
  // Byte 2^63 is no position a drive has, and no drive has the sector;
  // sector 2^55 would wrap to byte 0.
  for (uint64_t sector : {uint64_t{1} << 54, uint64_t{1} << 55, UINT64_MAX}) {
    EXPECT_FALSE(buffer.readAt(partition, sector, session.drive()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SECTOR_NOT_FOUND));
    EXPECT_EQ(buffer.data, nullptr);
  }
}

}  // namespace
