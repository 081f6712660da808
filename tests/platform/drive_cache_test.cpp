// The read cache gives exactly what direct reads give: the same bytes, the
// same short reads at the end of the drive, the same failures.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/platform.h"
#include "tests/support/drive_session.h"
#include "tests/support/fixtures.h"

namespace {

struct ReadResult {
  BOOL done;
  DWORD count;
  DWORD error;
  Bytes bytes;
  bool operator==(const ReadResult&) const = default;
};

ReadResult readAt(HANDLE drive, uint64_t offset, DWORD count) {
  ReadResult result{FALSE, 0, 0, Bytes(count, 0xEE)};
  if (!seekDrive(drive, offset)) {
    result.error = GetLastError();
    return result;
  }
  result.done = readDrive(drive, result.bytes.data(), count, &result.count);
  result.error = result.done ? 0 : GetLastError();
  result.bytes.resize(result.count);
  return result;
}

class DriveCache : public testing::Test {
 protected:
  TempDir work;
  std::string path = work.file("d.img");
  void TearDown() override { cacheDriveReads(nullptr); }
};

TEST_F(DriveCache, CachedReadsEqualDirectReadsEverywhere) {
  // 3 MiB and a bit: many windows, the last one short.
  uint64_t size = (uint64_t{3} << 20) + 1000;
  DiskImage image(path, size);
  Bytes content(size);
  std::mt19937 random(7);
  for (uint8_t& byte : content) {
    byte = static_cast<uint8_t>(random());
  }
  image.writeAt(0, content);
  DriveSession direct(path);
  DriveSession cached(path);
  cacheDriveReads(cached.drive());
  std::vector<std::pair<uint64_t, DWORD>> reads = {
      {0, 512}, {512, 512}, {(1 << 20) - 512, 512}, {(1 << 20) - 2048, 4096},  // across windows
      {size - 512, 512}, {size - 100, 512}, {size, 512}, {size + 4096, 512},   // the end
      {3 << 20, 4096}, {5, 3}, {0, 2u << 20},                                   // odd and large
  };
  for (int i = 0; i < 2000; ++i) {
    reads.emplace_back(random() % (size + 2048), 1 + random() % 70000);
  }
  for (const auto& [offset, count] : reads) {
    EXPECT_EQ(readAt(cached.drive(), offset, count), readAt(direct.drive(), offset, count))
        << offset << " " << count;
  }
}

TEST_F(DriveCache, AFailingWindowFallsBackToTheExactRead) {
  DiskImage image(path, 4 << 20);
  image.writeAt((1 << 20) + 4096, {1, 2, 3});
  DriveSession session(path);
  cacheDriveReads(session.drive());
  // The window's own read fails, the sector asked for is readable.
  session.failReadAt(1 << 20);
  ReadResult good = readAt(session.drive(), (1 << 20) + 4096, 512);
  EXPECT_TRUE(good.done);
  EXPECT_EQ(good.bytes[0], 1);
  EXPECT_EQ(good.bytes[2], 3);
  // The sector asked for fails: as it would without the cache.
  session.failReadAt(3 << 20);
  ReadResult bad = readAt(session.drive(), 3 << 20, 512);
  EXPECT_FALSE(bad.done);
  EXPECT_EQ(bad.error, static_cast<DWORD>(ERROR_READ_FAULT));
}

TEST_F(DriveCache, WindowsAreReadOnceForTheScan) {
  DiskImage image(path, 2 << 20);
  DriveSession session(path);
  cacheDriveReads(session.drive());
  for (uint64_t sector = 0; sector < 4096; ++sector) {
    ASSERT_TRUE(readAt(session.drive(), sector * 512, 512).done);
  }
  // Each window of 64 KiB is read once, from its aligned start.
  std::set<uint64_t> windows;
  for (uint64_t offset = 0; offset < (2 << 20); offset += 64 << 10) {
    windows.insert(offset);
  }
  EXPECT_EQ(session.readOffsets(), windows);
}

}  // namespace
