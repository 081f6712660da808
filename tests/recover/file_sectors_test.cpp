// The sectors that begin with "FILE", as the first pass notes them: every
// lookup gives the first noted at or after a sector, whatever the spacing
// of the runs, in ascending order and out of it.
#include "recover/file_sectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// The answer of a plain search through the sectors noted.
uint64_t expectedNext(const std::vector<uint64_t>& noted, uint64_t sector) {
  auto found = std::lower_bound(noted.begin(), noted.end(), sector);
  return found == noted.end() ? UINT64_MAX : *found;
}

struct Case {
  const char* name;
  std::vector<uint64_t> sectors;
};

class FileSectorsLookups : public testing::TestWithParam<Case> {};

TEST_P(FileSectorsLookups, EveryLookupGivesTheNextNoted) {
  const std::vector<uint64_t>& noted = GetParam().sectors;
  FileSectors* list = createFileSectors();
  ASSERT_NE(list, nullptr);
  for (uint64_t sector : noted) {
    ASSERT_TRUE(noteFileSector(*list, sector)) << sector;
  }
  uint64_t last = noted.empty() ? 0 : noted.back();
  // Ascending, as the scan asks, then every sector again from the start,
  // then jumps back and forth.
  for (uint64_t sector = 0; sector <= last + 3; ++sector) {
    EXPECT_EQ(nextFileSector(*list, sector), expectedNext(noted, sector)) << sector;
  }
  std::mt19937 random(3);
  for (int i = 0; i < 2000; ++i) {
    uint64_t sector = random() % (last + 4);
    EXPECT_EQ(nextFileSector(*list, sector), expectedNext(noted, sector)) << sector;
  }
  destroyFileSectors(list);
}

std::vector<uint64_t> mftLike() {
  // Extents of records two sectors apart, a lone record between them, a
  // record of four sectors' spacing, sectors one apart.
  std::vector<uint64_t> sectors;
  for (uint64_t s = 100; s < 200; s += 2) sectors.push_back(s);
  sectors.push_back(333);
  for (uint64_t s = 400; s < 440; s += 8) sectors.push_back(s);
  for (uint64_t s = 441; s < 460; ++s) sectors.push_back(s);
  for (uint64_t s = 1000; s < 1100; s += 2) sectors.push_back(s);
  return sectors;
}

INSTANTIATE_TEST_SUITE_P(Runs, FileSectorsLookups,
                         testing::Values(Case{"None", {}}, Case{"One", {7}},
                                         Case{"AtZero", {0, 1, 2}},
                                         Case{"TwoFarApart", {5, 5000000}},
                                         Case{"SpacingChangesEachTime", {1, 2, 4, 7, 11, 16}},
                                         Case{"MftExtentsAndStrays", mftLike()}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

TEST(FileSectors, ASectorOutOfOrderIsRefused) {
  FileSectors* list = createFileSectors();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(noteFileSector(*list, 10));
  EXPECT_TRUE(noteFileSector(*list, 12));
  EXPECT_FALSE(noteFileSector(*list, 12));
  EXPECT_FALSE(noteFileSector(*list, 11));
  EXPECT_TRUE(noteFileSector(*list, 14));
  EXPECT_EQ(nextFileSector(*list, 13), 14u);
  destroyFileSectors(list);
}

TEST(FileSectors, BeyondItsRunsTheListIsFull) {
  FileSectors* list = createFileSectors();
  ASSERT_NE(list, nullptr);
  // Spacings of 1 and 3 in turn: a run of two sectors at a time.
  uint64_t sector = 0;
  bool taken = true;
  uint64_t noted = 0;
  while (taken && noted < 2 * uint64_t{kMaxFileSectorRuns} + 4) {
    taken = noteFileSector(*list, sector);
    noted += taken ? 1 : 0;
    sector += noted % 2 == 1 ? 1 : 3;
  }
  EXPECT_FALSE(taken);
  EXPECT_EQ(noted, 2 * uint64_t{kMaxFileSectorRuns});
  destroyFileSectors(list);
}

}  // namespace
