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

// An image of `size` bytes at `path` filled from a random generator of
// `seed`, and those bytes.
Bytes randomImage(const std::string& path, uint64_t size, unsigned seed) {
  DiskImage image(path, size);
  Bytes content(size);
  std::mt19937 random(seed);
  for (uint8_t& byte : content) {
    byte = static_cast<uint8_t>(random());
  }
  image.writeAt(0, content);
  return content;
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
  Bytes content = randomImage(path, size, 7);
  DriveSession direct(path);
  DriveSession cached(path);
  cacheDriveReads(cached.drive());
  std::vector<std::pair<uint64_t, DWORD>> reads = {
      {0, 512},
      {512, 512},
      {(1 << 20) - 512, 512},
      {(1 << 20) - 2048, 4096},  // across windows
      {size - 512, 512},
      {size - 100, 512},
      {size, 512},
      {size + 4096, 512},  // the end
      {3 << 20, 4096},
      {5, 3},
      {0, 2u << 20},  // odd and large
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

// Views as the scan takes them: each stretch of sectors up to the next
// range already copied, the cache told where that stretch ends.
struct Stretch {
  uint64_t first;  // sectors
  uint64_t limit;
};

uint64_t viewStretches(HANDLE drive, const std::vector<Stretch>& stretches, const Bytes& content) {
  uint64_t compared = 0;
  for (const Stretch& stretch : stretches) {
    expectDriveReads(drive, stretch.limit * 512);
    uint64_t sector = stretch.first;
    while (sector < stretch.limit) {
      DWORD available = 0;
      const uint8_t* bytes = viewDrive(drive, sector * 512, 512, &available);
      if (bytes == nullptr) {
        ADD_FAILURE() << "no view at sector " << sector;
        return compared;
      }
      uint64_t held =
          available / 512 < stretch.limit - sector ? available / 512 : stretch.limit - sector;
      EXPECT_EQ(Bytes(bytes, bytes + held * 512),
                Bytes(content.begin() + sector * 512, content.begin() + (sector + held) * 512))
          << sector;
      compared += held;
      sector += held;
    }
  }
  return compared;
}

TEST_F(DriveCache, TheScanReadsWhatItViewsOnceAndNothingBeyond) {
  uint64_t size = uint64_t{6} << 20;
  Bytes content = randomImage(path, size, 11);
  DriveSession session(path);
  cacheDriveReads(session.drive());
  // A long stretch, gaps of a sector and of a cluster between copied
  // ranges, one that ends at the drive's end.
  std::vector<Stretch> stretches = {
      {0, 5000}, {5008, 5009}, {6000, 6008}, {6100, 9000}, {12000, 12288}};
  DriveReadCounts before = driveReadCounts();
  uint64_t viewed = viewStretches(session.drive(), stretches, content);
  DriveReadCounts after = driveReadCounts();
  EXPECT_EQ(viewed, 5000u + 1 + 8 + 2900 + 288);
  // Read in steps of a MiB at most, each stretch once, from the 4 KiB
  // boundary before it to the 4 KiB boundary after its end or one window of
  // 64 KiB on, whichever is further.
  uint64_t bound = 0;
  for (const Stretch& stretch : stretches) {
    uint64_t first = stretch.first * 512 / 4096 * 4096;
    uint64_t limit = (stretch.limit * 512 + 4095) / 4096 * 4096;
    limit = limit - first > (64 << 10) ? limit : first + (64 << 10);
    bound += (limit < size ? limit : size) - first;
  }
  EXPECT_LE(after.bytes - before.bytes, bound);
  EXPECT_LE(after.reads - before.reads, 12u);
  // A view wider than the stretch announced still gets its bytes whole.
  expectDriveReads(session.drive(), (uint64_t{4} << 20) + 512);
  DWORD available = 0;
  const uint8_t* wide =
      viewDrive(session.drive(), (uint64_t{4} << 20) - 4096, 900 << 10, &available);
  ASSERT_NE(wide, nullptr);
  ASSERT_GE(available, 900u << 10);
  EXPECT_EQ(
      Bytes(wide, wide + (900 << 10)),
      Bytes(content.begin() + (4 << 20) - 4096, content.begin() + (4 << 20) - 4096 + (900 << 10)));
  viewStretches(session.drive(), {{12000, 12288}}, content);
  // The record the scan found is then read from the view's bytes.
  session.clearReads();
  EXPECT_EQ(readAt(session.drive(), 12100 * 512, 4096).bytes,
            Bytes(content.begin() + 12100 * 512, content.begin() + 12100 * 512 + 4096));
  EXPECT_TRUE(session.readOffsets().empty());
}

TEST_F(DriveCache, ALargeViewThatFailsIsTakenWindowByWindow) {
  uint64_t size = uint64_t{4} << 20;
  DiskImage image(path, size);
  Bytes content(size);
  for (uint64_t i = 0; i < size; ++i) {
    content[i] = static_cast<uint8_t>(i / 512);
  }
  image.writeAt(0, content);
  DriveSession session(path);
  cacheDriveReads(session.drive());
  // The stream's read from 1 MiB + 8 KiB on fails; windows of 64 KiB do
  // not: the one at 1 MiB, then one at a time up to the failed read's end,
  // then as far as the stretch goes.
  uint64_t failed = (1 << 20) + (8 << 10);
  session.failReadAt(failed);
  EXPECT_EQ(viewStretches(session.drive(), {{failed / 512, 6144}}, content), 4080u);
  std::set<uint64_t> expected = {failed};
  for (uint64_t offset = 1 << 20; offset <= (2 << 20); offset += 64 << 10) {
    expected.insert(offset);
  }
  expected.insert((2 << 20) + (64 << 10));
  EXPECT_EQ(session.readOffsets(), expected);
  // A view whose window fails too is none: its sectors are for the caller
  // to read one by one.
  session.failReadAt((2 << 20) + (64 << 10));
  cacheDriveReads(session.drive());
  expectDriveReads(session.drive(), 3 << 20);
  DWORD available = 0;
  EXPECT_EQ(viewDrive(session.drive(), (2 << 20) + (64 << 10), 512, &available), nullptr);
}

}  // namespace

// A file's content is read once: exactly its bytes, or none where a window
// or the scan's view holds them already, and no window is filled with the
// bytes around it.
TEST_F(DriveCache, ContentIsReadExactlyOrTakenFromWhatIsHeld) {
  uint64_t size = uint64_t{2} << 20;
  Bytes content = randomImage(path, size, 5);
  DriveSession session(path);
  cacheDriveReads(session.drive());
  auto once = [&](uint64_t offset, DWORD count) {
    ReadResult result{FALSE, 0, 0, Bytes(count, 0xEE)};
    result.done = readDriveOnce(session.drive(), offset, result.bytes.data(), count, &result.count);
    result.error = result.done ? 0 : GetLastError();
    result.bytes.resize(result.count);
    return result;
  };
  auto expected = [&](uint64_t offset, DWORD count) {
    return ReadResult{TRUE, count, 0,
                      Bytes(content.begin() + offset, content.begin() + offset + count)};
  };
  // Not held: one read of exactly those bytes.
  DriveReadCounts before = driveReadCounts();
  EXPECT_EQ(once(300 << 10, 12288), expected(300 << 10, 12288));
  DriveReadCounts after = driveReadCounts();
  EXPECT_EQ(after.reads - before.reads, 1u);
  EXPECT_EQ(after.bytes - before.bytes, 12288u);
  // Bytes off the 4 KiB boundaries (a file's last sectors): read with the
  // boundaries around them, and no more.
  before = driveReadCounts();
  EXPECT_EQ(once((400 << 10) + 512, 3000), expected((400 << 10) + 512, 3000));
  after = driveReadCounts();
  EXPECT_EQ(after.reads - before.reads, 1u);
  EXPECT_EQ(after.bytes - before.bytes, 4096u);
  // It left no window behind: a record read there reads a window.
  session.clearReads();
  EXPECT_EQ(readAt(session.drive(), (300 << 10) + 4096, 1024), expected((300 << 10) + 4096, 1024));
  EXPECT_EQ(session.readOffsets(), std::set<uint64_t>{256 << 10});
  // Held by that window: no read at all, however it is positioned.
  session.clearReads();
  EXPECT_EQ(once((256 << 10) + 512, 8192), expected((256 << 10) + 512, 8192));
  EXPECT_TRUE(session.readOffsets().empty());
  // Held by the scan's view.
  expectDriveReads(session.drive(), 1 << 20);
  DWORD available = 0;
  ASSERT_NE(viewDrive(session.drive(), 768 << 10, 512, &available), nullptr);
  session.clearReads();
  EXPECT_EQ(once((800 << 10) + 100, 4096), expected((800 << 10) + 100, 4096));
  EXPECT_TRUE(session.readOffsets().empty());
  // At the drive's end: short, then past it the drive's own reason.
  EXPECT_EQ(once(size - 512, 4096), expected(size - 512, 512));
  ReadResult past = once(size, 512);
  EXPECT_FALSE(past.done);
  EXPECT_EQ(past.error, static_cast<DWORD>(ERROR_SECTOR_NOT_FOUND));
}
