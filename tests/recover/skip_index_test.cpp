// The index lands the scan where the range-by-range walk over the list
// lands it, on thousands of random range sets.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "recover/partition.h"
#include "recover/skip_index.h"

namespace {

struct PartitionDeleter {
  void operator()(Partition* partition) const { destroyPartition(partition); }
};

uint64_t walkTheList(const Partition& partition, uint64_t sector) {
  while (skipIfCovered(partition, sector)) {
  }
  return sector;
}

TEST(SkipIndex, LandsWhereTheListWalkLands) {
  std::mt19937_64 random(2026);
  for (int set = 0; set < 3000; ++set) {
    std::unique_ptr<Partition, PartitionDeleter> partition(createPartition());
    uint64_t span = 16 + random() % 2000;
    int ranges = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < ranges; ++i) {
      uint64_t first = random() % span;
      uint64_t length = random() % 4 == 0 ? 0 : random() % (span / 4 + 1);
      uint64_t limit = random() % 16 == 0 ? first - random() % 5 : first + length;  // now and then inverted
      addSkipRange(*partition, first, limit);
    }
    ASSERT_NE(partition->skipIndex, nullptr);
    for (uint64_t sector = 0; sector < span + 8; ++sector) {
      uint64_t jumped = sector;
      skipCoveredRanges(*partition, jumped);
      ASSERT_EQ(jumped, walkTheList(*partition, sector)) << "set " << set << " sector " << sector;
      // Between an uncovered sector and the next cover test nothing is covered.
      if (jumped == sector) {
        uint64_t test = nextCoverTest(*partition, sector);
        ASSERT_GT(test, sector);
        for (uint64_t between = sector + 1; between < test && between < span + 8; ++between) {
          ASSERT_EQ(walkTheList(*partition, between), between) << "set " << set;
        }
        if (test < span + 8) {
          ASSERT_NE(walkTheList(*partition, test), test) << "set " << set;
        }
      }
    }
  }
}

// The list as the walk over every entry builds it, for comparison.
void addByWalking(std::vector<SectorRange>& list, uint64_t first, uint64_t limit) {
  bool merged = false;
  for (SectorRange& stored : list) {
    merged = mergeRange(stored, first, limit) || merged;
  }
  if (!merged) {
    list.push_back(SectorRange{first, limit});
  }
}

TEST(SkipIndex, ListStaysExactlyAsTheWalkBuildsIt) {
  std::mt19937_64 random(99);
  for (int set = 0; set < 2000; ++set) {
    std::unique_ptr<Partition, PartitionDeleter> partition(createPartition());
    std::vector<SectorRange> expected;
    uint64_t span = 8 + random() % 500;
    for (int i = 0; i < 60; ++i) {
      uint64_t first = random() % span;
      uint64_t limit = random() % 10 == 0 ? first : first + 1 + random() % 40;
      if (random() % 20 == 0) {
        limit = first - 1 - random() % 3;
      }
      addSkipRange(*partition, first, limit);
      addByWalking(expected, first, limit);
    }
    ASSERT_EQ(partition->skippedCount, expected.size()) << "set " << set;
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(partition->skipped[i].first, expected[i].first) << "set " << set << " entry " << i;
      ASSERT_EQ(partition->skipped[i].limit, expected[i].limit) << "set " << set << " entry " << i;
    }
  }
}

TEST(SkipIndex, MergesOverlappingAndTouchingIntervals) {
  SkipIndex* index = createSkipIndex();
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(addToSkipIndex(*index, 10, 20));
  ASSERT_TRUE(addToSkipIndex(*index, 30, 40));
  EXPECT_EQ(firstUncovered(*index, 15), 20u);
  EXPECT_EQ(firstUncovered(*index, 20), 20u);
  ASSERT_TRUE(addToSkipIndex(*index, 20, 30));  // touches both
  EXPECT_EQ(firstUncovered(*index, 10), 40u);
  ASSERT_TRUE(addToSkipIndex(*index, 5, 5));     // empty
  ASSERT_TRUE(addToSkipIndex(*index, 60, 50));   // inverted
  EXPECT_EQ(firstUncovered(*index, 5), 5u);
  EXPECT_EQ(firstUncovered(*index, 55), 55u);
  ASSERT_TRUE(addToSkipIndex(*index, 0, UINT64_MAX));
  EXPECT_EQ(firstUncovered(*index, 123), UINT64_MAX);
  destroySkipIndex(index);
}

}  // namespace
