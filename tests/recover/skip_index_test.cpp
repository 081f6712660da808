// The index lands the scan where the range-by-range walk over the list
// lands it, on thousands of random range sets; and on sets large enough to
// split and empty its nodes many times, it answers as a plain map of the
// union does.
#include "recover/skip_index.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "recover/partition.h"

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
      uint64_t limit =
          random() % 16 == 0 ? first - random() % 5 : first + length;  // now and then inverted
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

// Near 0, across 2^40 (where an entry no longer fits the list's packed
// form and is kept in full) and near the last sector.
TEST(SkipIndex, ListStaysExactlyAsTheWalkBuildsIt) {
  std::mt19937_64 random(99);
  for (uint64_t base : {uint64_t{0}, (uint64_t{1} << 40) - 260, UINT64_MAX - 600}) {
    for (int set = 0; set < 2000; ++set) {
      std::unique_ptr<Partition, PartitionDeleter> partition(createPartition());
      std::vector<SectorRange> expected;
      uint64_t span = 8 + random() % 500;
      for (int i = 0; i < 60; ++i) {
        uint64_t first = base + random() % span;
        uint64_t limit = random() % 10 == 0 ? first : first + 1 + random() % 40;
        if (random() % 20 == 0) {
          limit = first - 1 - random() % 3;
        }
        addSkipRange(*partition, first, limit);
        addByWalking(expected, first, limit);
      }
      ASSERT_EQ(partition->skippedCount, expected.size()) << "base " << base << " set " << set;
      for (size_t i = 0; i < expected.size(); ++i) {
        SectorRange stored = skippedRange(*partition, static_cast<uint32_t>(i));
        ASSERT_EQ(stored.first, expected[i].first)
            << "base " << base << " set " << set << " entry " << i;
        ASSERT_EQ(stored.limit, expected[i].limit)
            << "base " << base << " set " << set << " entry " << i;
      }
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
  ASSERT_TRUE(addToSkipIndex(*index, 5, 5));    // empty
  ASSERT_TRUE(addToSkipIndex(*index, 60, 50));  // inverted
  EXPECT_EQ(firstUncovered(*index, 5), 5u);
  EXPECT_EQ(firstUncovered(*index, 55), 55u);
  ASSERT_TRUE(addToSkipIndex(*index, 0, UINT64_MAX));
  EXPECT_EQ(firstUncovered(*index, 123), UINT64_MAX);
  destroySkipIndex(index);
}

// The union as a map from first to limit, merged the plain way.
void addToModel(std::map<uint64_t, uint64_t>& model, uint64_t first, uint64_t limit) {
  if (first >= limit) {
    return;
  }
  auto next = model.upper_bound(first);
  if (next != model.begin() && std::prev(next)->second >= first) {
    --next;
    first = next->first;
  }
  while (next != model.end() && next->first <= limit) {
    limit = next->second > limit ? next->second : limit;
    next = model.erase(next);
  }
  model[first] = limit;
}

uint64_t modelUncovered(const std::map<uint64_t, uint64_t>& model, uint64_t sector) {
  auto next = model.upper_bound(sector);
  if (next == model.begin()) {
    return sector;
  }
  --next;
  return next->second > sector ? next->second : sector;
}

struct LargeSetCase {
  const char* name;
  int ranges;
  int order;         // 0 ascending, 1 descending, 2 random
  int swallowEvery;  // now and then a wide range takes in many intervals; 0 never
  uint64_t base;     // the sector the ranges begin from
};

void PrintTo(const LargeSetCase& c, std::ostream* out) { *out << c.name; }

class SkipIndexLarge : public testing::TestWithParam<LargeSetCase> {};

TEST_P(SkipIndexLarge, AnswersAsTheUnionDoes) {
  const LargeSetCase& c = GetParam();
  std::mt19937_64 random(7 + c.order);
  SkipIndex* index = createSkipIndex();
  ASSERT_NE(index, nullptr);
  std::map<uint64_t, uint64_t> model;
  const uint64_t span = uint64_t{1} << 36;
  auto check = [&](uint64_t sector) {
    uint64_t uncovered = modelUncovered(model, sector);
    ASSERT_EQ(firstUncovered(*index, sector), uncovered) << "sector " << sector;
    auto next = model.upper_bound(sector);
    uint64_t covered = uncovered != sector   ? sector + 1
                       : next == model.end() ? UINT64_MAX
                                             : next->first;
    ASSERT_EQ(nextCovered(*index, sector), covered) << "sector " << sector;
    ASSERT_EQ(coversAny(*index, sector, sector + 5), uncovered != sector || covered < sector + 5);
  };
  for (int i = 0; i < c.ranges; ++i) {
    uint64_t at = c.base + (c.order == 0   ? uint64_t(i) * 40
                            : c.order == 1 ? uint64_t(c.ranges - i) * 40
                                           : random() % span);
    uint64_t first = at + random() % 8;
    uint64_t limit = first + 1 + random() % 24;  // touching or overlapping a neighbour now and then
    if (c.swallowEvery != 0 && i % c.swallowEvery == c.swallowEvery - 1) {
      first = c.order == 2 ? c.base + random() % span : first - first % 4000;
      limit = first + (c.order == 2 ? span / 64 : 3000);
    }
    ASSERT_TRUE(addToSkipIndex(*index, first, limit));
    addToModel(model, first, limit);
    if (i % 97 == 0) {
      for (int probe = 0; probe < 20; ++probe) {
        check(c.base +
              (c.order == 2 ? random() % span : random() % (uint64_t(c.ranges) * 40 + 100)));
      }
    }
  }
  // Every edge of every interval, and the sectors either side of it.
  for (const auto& [first, limit] : model) {
    for (uint64_t sector : {first - 1, first, first + 1, limit - 1, limit, limit + 1}) {
      check(sector);
    }
  }
  check(0);
  check(c.base);
  check(UINT64_MAX - 1);
  destroySkipIndex(index);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SkipIndexLarge,
    testing::Values(
        LargeSetCase{"ascending", 60000, 0, 0, 0}, LargeSetCase{"descending", 60000, 1, 0, 0},
        LargeSetCase{"random", 60000, 2, 0, 0}, LargeSetCase{"ascendingSwallowed", 60000, 0, 50, 0},
        LargeSetCase{"randomSwallowed", 60000, 2, 400, 0},
        // across 2^40, where the index's slots widen
        LargeSetCase{"ascendingAcross2To40", 60000, 0, 0, (uint64_t{1} << 40) - 1200000},
        LargeSetCase{"randomAcross2To40", 60000, 2, 300, (uint64_t{1} << 40) - (uint64_t{1} << 35)},
        LargeSetCase{"randomNearTheEnd", 20000, 2, 0, UINT64_MAX - (uint64_t{1} << 37)}),
    [](const testing::TestParamInfo<LargeSetCase>& info) { return std::string(info.param.name); });

}  // namespace
