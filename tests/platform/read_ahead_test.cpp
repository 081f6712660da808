// The read-ahead of a pass that only reads: the helper threads read what the
// views will read next and nothing past the limit the cache was told, stop
// at a read that fails, and change nothing the views give.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "tests/support/drive_session.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The helpers' reads, seen from their threads: each read's range, and one
// range of bytes whose reads fail.
struct HelperReads {
  std::mutex lock;
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // first, limit
  uint64_t failFirst = UINT64_MAX;
  uint64_t failLimit = 0;
  bool failedOne = false;
};

HelperReads* watched = nullptr;

ssize_t watchedPread(int fd, void* buffer, size_t count, off_t offset) {
  uint64_t first = static_cast<uint64_t>(offset);
  {
    std::lock_guard<std::mutex> hold(watched->lock);
    watched->reads.emplace_back(first, first + count);
    if (first < watched->failLimit && watched->failFirst < first + count) {
      watched->failedOne = true;
      errno = EIO;
      return -1;
    }
  }
  return ::pread(fd, buffer, count, offset);
}

class ReadAhead : public testing::Test {
 protected:
  TempDir work;
  std::string path = work.file("d.img");
  HelperReads helpers;

  void SetUp() override {
    watched = &helpers;
    posixCalls.aheadPread = watchedPread;
    // The image was just written: the cache holds it all, and the helpers
    // would pass over every piece. Here nothing is held.
    posixCalls.aheadHeld = [](int, off_t, void*) { return false; };
  }
  void TearDown() override {
    cacheDriveReads(nullptr);  // ends the helpers first
    posixCalls.aheadPread = ::pread;
    posixCalls.aheadHeld = pageHeld;
    watched = nullptr;
  }

  // Views the cached drive in turn, 512 bytes every 64 KiB, from byte
  // `first` up to `limit`, each checked against the image's bytes.
  void viewInTurn(HANDLE drive, const Bytes& content, uint64_t first, uint64_t limit) {
    for (uint64_t offset = first; offset < limit; offset += 64 << 10) {
      DWORD available = 0;
      const uint8_t* bytes = viewDrive(drive, offset, 512, &available);
      ASSERT_NE(bytes, nullptr) << offset;
      ASSERT_EQ(memcmp(bytes, content.data() + offset, 512), 0) << offset;
    }
  }

  void viewUpTo(DriveSession& session, const Bytes& content, uint64_t limit, uint64_t helpedFrom);

  // Waits, a few seconds at most, until `done` holds of the helpers' reads.
  template <typename Done>
  bool waitFor(Done done) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> hold(helpers.lock);
        if (done()) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

Bytes patternImage(const std::string& path, uint64_t size) {
  DiskImage image(path, size);
  Bytes content(size);
  for (uint64_t i = 0; i < size; ++i) {
    content[i] = static_cast<uint8_t>((i / 512) * 7 + i);
  }
  image.writeAt(0, content);
  return content;
}

// How far the helpers' reads cover the drive without a gap from `start`.
uint64_t coveredFrom(std::vector<std::pair<uint64_t, uint64_t>> reads, uint64_t start) {
  std::sort(reads.begin(), reads.end());
  uint64_t reached = start;
  for (auto [first, end] : reads) {
    if (first <= reached && end > reached) {
      reached = end;
    }
  }
  return reached;
}

// Views the drive in turn up to `limit` with read-ahead on: the stream's
// second read goes on from its first, and from its end (2 MiB) on the
// helpers read up to the limit (within 16 MiB of the views) while the views
// wait until the helpers' reads cover [helpedFrom, limit) (views that pass
// the helpers take those bytes themselves, and the helpers go on from the
// views); then the views go on to the limit and the helpers end.
void ReadAhead::viewUpTo(DriveSession& session, const Bytes& content, uint64_t limit,
                         uint64_t helpedFrom) {
  cacheDriveReads(session.drive());
  readViewsAhead(session.drive(), true);
  expectDriveReads(session.drive(), limit);
  viewInTurn(session.drive(), content, 0, 2 * kMiB);
  EXPECT_TRUE(waitFor([&] { return coveredFrom(helpers.reads, helpedFrom) == limit; }));
  viewInTurn(session.drive(), content, 2 * kMiB, limit);
  readViewsAhead(session.drive(), false);
}

TEST_F(ReadAhead, ReadsWhatTheViewsReadNextUpToTheLimitOnce) {
  Bytes content = patternImage(path, 40 * kMiB);
  DriveSession session(path);
  uint64_t limit = 12 * kMiB + 4096;  // not on a piece's boundary
  viewUpTo(session, content, limit, 2 * kMiB);
  std::lock_guard<std::mutex> hold(helpers.lock);
  uint64_t bytes = 0;
  for (auto [first, end] : helpers.reads) {
    EXPECT_GE(first, 2 * kMiB);
    EXPECT_LE(end, limit);
    bytes += end - first;
  }
  EXPECT_EQ(bytes, limit - 2 * kMiB);  // each byte once
}

// A piece whose first page the system's cache holds is not read again.
TEST_F(ReadAhead, PassesOverPiecesTheCacheHolds) {
  Bytes content = patternImage(path, 40 * kMiB);
  posixCalls.aheadHeld = [](int, off_t offset, void*) {
    return offset >= static_cast<off_t>(2 * kMiB) && offset < static_cast<off_t>(6 * kMiB);
  };
  DriveSession session(path);
  uint64_t limit = 12 * kMiB + 4096;
  viewUpTo(session, content, limit, 6 * kMiB);
  std::lock_guard<std::mutex> hold(helpers.lock);
  for (auto [first, end] : helpers.reads) {
    EXPECT_GE(first, 6 * kMiB);
  }
}

// Views that step forward over bytes they do not read (the scan going from
// one record to the next) are not read ahead, and off is off.
TEST_F(ReadAhead, NoneForViewsThatStepOverOrWhenOff) {
  Bytes content = patternImage(path, 40 * kMiB);
  DriveSession session(path);
  cacheDriveReads(session.drive());
  expectDriveReads(session.drive(), 40 * kMiB);
  viewInTurn(session.drive(), content, 0, 8 * kMiB);  // not asked for
  readViewsAhead(session.drive(), true);
  for (uint64_t offset = 10 * kMiB; offset < 30 * kMiB; offset += 3 * kMiB) {
    viewInTurn(session.drive(), content, offset, offset + 512);
  }
  readViewsAhead(session.drive(), false);
  std::lock_guard<std::mutex> hold(helpers.lock);
  EXPECT_TRUE(helpers.reads.empty());
}

// A read that fails ends the read-ahead of the drive: views that go on in
// turn far past it get no more, and give the drive's bytes as before.
TEST_F(ReadAhead, AFailedReadEndsIt) {
  Bytes content = patternImage(path, 40 * kMiB);
  helpers.failFirst = 6 * kMiB;
  helpers.failLimit = 6 * kMiB + 512;
  DriveSession session(path);
  cacheDriveReads(session.drive());
  readViewsAhead(session.drive(), true);
  expectDriveReads(session.drive(), 40 * kMiB);
  viewInTurn(session.drive(), content, 0, 2 * kMiB);
  // The helpers read up to 16 MiB past the views (2 MiB), and meet the
  // failing read on the way; the helper that met it tells the others at
  // once, in far less than the pause here.
  ASSERT_TRUE(waitFor([&] { return helpers.failedOne; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  viewInTurn(session.drive(), content, 2 * kMiB, 36 * kMiB);
  readViewsAhead(session.drive(), false);
  std::lock_guard<std::mutex> hold(helpers.lock);
  for (auto [first, end] : helpers.reads) {
    EXPECT_LE(end, 18 * kMiB) << first;
  }
}

}  // namespace
