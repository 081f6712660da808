// Reading over bad sectors: every byte outside them comes back, each bad
// stretch is counted and logged once, and a long stretch costs few reads.
#include "recover/bad_sectors.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/drive_session.h"
#include "tests/support/fixtures.h"

namespace {

struct BadSectorsDeleter {
  void operator()(BadSectors* bad) const { destroyBadSectors(bad); }
};
using BadSectorsPtr = std::unique_ptr<BadSectors, BadSectorsDeleter>;

typedef std::vector<std::pair<uint64_t, uint64_t>> Stretches;  // inclusive

struct ReadCase {
  const char* name;
  uint64_t driveSectors;
  Stretches bad;   // sectors that fail
  uint64_t first;  // the read: sectors [first, first + count)
  uint32_t count;
  uint32_t pieces;  // read in this many calls of equal size
  std::string log;  // the lines printed
  uint64_t mostFailedReads;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

std::string line(uint64_t first, uint64_t last) {
  return "tazzle: sectors " + std::to_string(first) + "-" + std::to_string(last) +
         " unreadable (Input/output error)\n";
}

std::string everyHundredth(uint64_t from, uint64_t to) {
  std::string log;
  for (uint64_t sector = from; sector < to; sector += 100) log += line(sector, sector);
  return log;
}

Stretches everyHundredthSector(uint64_t from, uint64_t to) {
  Stretches bad;
  for (uint64_t sector = from; sector < to; sector += 100) bad.push_back({sector, sector});
  return bad;
}

// A pattern in which every sector differs: a sector read from the wrong
// place, or not at all, shows.
Bytes sectorPattern(uint64_t sectors) {
  Bytes bytes(sectors * 512);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i / 512 * 7 + i % 251 + 1);
  }
  return bytes;
}

bool isBad(const Stretches& bad, uint64_t sector) {
  for (auto [first, last] : bad) {
    if (sector >= first && sector <= last) return true;
  }
  return false;
}

class TolerantRead : public testing::TestWithParam<ReadCase> {};

TEST_P(TolerantRead, KeepsEveryGoodSectorAndLogsEachStretchOnce) {
  const ReadCase& c = GetParam();
  TempDir work;
  Bytes image = sectorPattern(c.driveSectors);
  writeFileBytes(work.file("disk.img"), image);
  DriveSession session(work.file("disk.img"));
  for (auto [first, last] : c.bad) session.failSectors(first, last);
  BadSectorsPtr bad(createBadSectors());
  ASSERT_NE(bad, nullptr);

  Bytes buffer(static_cast<size_t>(c.count) * 512, 0xEE);
  uint64_t unreadable = 0;
  std::string log = captureStdout([&] {
    uint32_t piece = c.count / c.pieces;
    for (uint32_t i = 0; i < c.pieces; ++i) {
      uint64_t missing = UINT64_MAX;
      unreadable += readSectorsTolerantly(bad.get(), session.drive(), c.first + i * piece, piece,
                                          buffer.data() + i * piece * 512, &missing);
      EXPECT_EQ(missing, UINT64_MAX);
    }
    printUnreadableStretches(bad.get());
  });

  uint64_t expectedBad = 0;
  for (uint32_t i = 0; i < c.count; ++i) {
    uint64_t sector = c.first + i;
    Bytes expected = isBad(c.bad, sector)
                         ? Bytes(512, 0)
                         : Bytes(image.begin() + sector * 512, image.begin() + sector * 512 + 512);
    expectedBad += isBad(c.bad, sector) ? 1 : 0;
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + i * 512))
        << "sector " << sector;
  }
  EXPECT_EQ(unreadable, expectedBad);
  EXPECT_EQ(unreadableSectorCount(bad.get()), expectedBad);
  EXPECT_EQ(log, c.log);
  EXPECT_LE(session.failedReads(), c.mostFailedReads);

  // Met again (another file on the same clusters): no read of the bad
  // sectors, no second line, no second count.
  uint64_t failedBefore = session.failedReads();
  std::string again = captureStdout([&] {
    readSectorsTolerantly(bad.get(), session.drive(), c.first, c.count, buffer.data(), nullptr);
    printUnreadableStretches(bad.get());
  });
  EXPECT_EQ(again, "");
  EXPECT_EQ(unreadableSectorCount(bad.get()), expectedBad);
  EXPECT_LE(session.failedReads() - failedBefore, 2u);  // the whole read and its retry
}

INSTANTIATE_TEST_SUITE_P(
    Drives, TolerantRead,
    testing::Values(
        ReadCase{"NothingBad", 256, {}, 0, 256, 1, "", 0},
        ReadCase{"FirstSector", 256, {{0, 0}}, 0, 256, 1, line(0, 0), 4},
        ReadCase{"LastSector", 256, {{255, 255}}, 0, 256, 1, line(255, 255), 4},
        ReadCase{"OneInside", 256, {{1, 1}}, 0, 256, 1, line(1, 1), 4},
        ReadCase{"TwoStretches",
                 256,
                 {{10, 12}, {200, 203}},
                 0,
                 256,
                 1,
                 line(10, 12) + line(200, 203),
                 12},
        // A long stretch in growing steps: a few dozen failed reads, not ten
        // thousand, and the good sectors behind it all back.
        ReadCase{"TenThousand", 24000, {{5000, 14999}}, 0, 24000, 1, line(5000, 14999), 40},
        // The same stretch met by reads of 1 MiB, as a file's content is
        // read: still one line.
        ReadCase{
            "TenThousandInPieces", 24576, {{5000, 14999}}, 0, 24576, 12, line(5000, 14999), 200},
        ReadCase{"ReachingTheEnd", 4096, {{1000, 4095}}, 0, 4096, 1, line(1000, 4095), 40},
        ReadCase{"EveryHundredth", 4096, everyHundredthSector(0, 4096), 0, 4096, 1,
                 everyHundredth(0, 4096), 3 * 41}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(TolerantRead, SectorPastTheDriveEndEndsTheReadThere) {
  TempDir work;
  Bytes image = sectorPattern(100);
  writeFileBytes(work.file("disk.img"), image);
  DriveSession session(work.file("disk.img"));
  BadSectorsPtr bad(createBadSectors());
  Bytes buffer(40 * 512, 0xEE);
  uint64_t missing = UINT64_MAX;
  EXPECT_EQ(readSectorsTolerantly(bad.get(), session.drive(), 80, 40, buffer.data(), &missing),
            20u);
  EXPECT_EQ(missing, 100u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 20 * 512, image.begin() + 80 * 512));
  EXPECT_EQ(Bytes(buffer.begin() + 20 * 512, buffer.end()), Bytes(20 * 512, 0));
  EXPECT_EQ(unreadableSectorCount(bad.get()), 0u);  // no bad sector: a wrong place
}

}  // namespace
