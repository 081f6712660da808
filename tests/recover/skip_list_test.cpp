// The list of copied sector ranges: merging, growth and the cover test.
#include <gtest/gtest.h>

#include <vector>

#include "recover/partition.h"

namespace {

// Pins down how a partition's list of half-open sector ranges behaves, from a single merge up to a
// scan position moving through the list. The merge is first tried on one stored range; the adding
// tests then show a new range widening the entries it overlaps and being appended only when it
// overlaps none. The cover tests rely on the entry order this leaves behind. Each test works on a
// fresh partition that its smart pointer frees, so no list state passes between tests.
struct PartitionDeleter {
  void operator()(Partition* partition) const { destroyPartition(partition); }
};
using PartitionPtr = std::unique_ptr<Partition, PartitionDeleter>;

PartitionPtr newPartition() { return PartitionPtr(createPartition()); }

// Keeps list order and does not sort or join entries, so a comparison also catches a wrong order
// or an unexpected merge.
std::vector<std::pair<uint64_t, uint64_t>> rangesOf(const Partition& partition) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint32_t i = 0; i < partition.skippedCount; ++i) {
    ranges.emplace_back(skippedRange(partition, i).first, skippedRange(partition, i).limit);
  }
  return ranges;
}

TEST(CreatePartition, StartsZeroed) {
  PartitionPtr partition = newPartition();
  ASSERT_NE(partition, nullptr);
  EXPECT_EQ(partition->firstSector, 0u);
  EXPECT_EQ(partition->clusterSectors, 0u);
  EXPECT_EQ(partition->skippedBlocks, nullptr);
  EXPECT_EQ(partition->skippedCapacity, 0u);
  EXPECT_EQ(partition->skippedCount, 0u);
  EXPECT_EQ(partition->mftMap.extents, nullptr);
  // A unique_ptr does not call its deleter for null, so the null case needs this direct call.
  destroyPartition(nullptr);  // does nothing
}

// The result fields describe the stored range after the call; where merges is false they equal the
// stored input, so a refused merge must leave it untouched.
struct MergeCase {
  uint64_t storedFirst, storedLimit, first, limit;
  bool merges;
  uint64_t resultFirst, resultLimit;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the case in its messages.
void PrintTo(const MergeCase& c, std::ostream* out) {
  *out << "[" << c.storedFirst << "," << c.storedLimit << ") + [" << c.first << "," << c.limit
       << ")";
}

class MergeRange : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeRange, WidensOnlyOnOverlap) {
  const MergeCase& c = GetParam();
  SectorRange stored{c.storedFirst, c.storedLimit};
  EXPECT_EQ(mergeRange(stored, c.first, c.limit), c.merges);
  EXPECT_EQ(stored.first, c.resultFirst);
  EXPECT_EQ(stored.limit, c.resultLimit);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeRange,
    testing::Values(MergeCase{10, 20, 20, 30, false, 10, 20},   // touching after
                    MergeCase{10, 20, 0, 10, false, 10, 20},    // touching before
                    MergeCase{10, 20, 15, 25, true, 10, 25},    // overlapping the end
                    MergeCase{10, 20, 5, 11, true, 5, 20},      // overlapping the start
                    MergeCase{10, 20, 12, 18, true, 10, 20},    // inside
                    MergeCase{10, 20, 10, 20, true, 10, 20},    // equal
                    MergeCase{10, 20, 0, 100, true, 0, 100},    // containing
                    MergeCase{10, 20, 30, 40, false, 10, 20},   // apart
                    MergeCase{10, 10, 10, 10, true, 10, 10}));  // equal empty ranges

TEST(AddSkipRange, TouchingRangesStaySeparateAndABridgeWidensBoth) {
  PartitionPtr partition = newPartition();
  addSkipRange(*partition, 10, 20);
  addSkipRange(*partition, 20, 30);
  EXPECT_EQ(rangesOf(*partition), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 20}, {20, 30}}));
  // 15-25 overlaps both entries: the first grows to 10-25, the second to 15-30. They now overlap
  // each other but are not joined, so the count stays two.
  addSkipRange(*partition, 15, 25);
  EXPECT_EQ(rangesOf(*partition), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 25}, {15, 30}}));
}

TEST(AddSkipRange, InsideEqualOrContainingNeverAppends) {
  PartitionPtr partition = newPartition();
  addSkipRange(*partition, 100, 200);
  addSkipRange(*partition, 120, 130);
  addSkipRange(*partition, 100, 200);
  EXPECT_EQ(rangesOf(*partition), (std::vector<std::pair<uint64_t, uint64_t>>{{100, 200}}));
  addSkipRange(*partition, 50, 300);
  EXPECT_EQ(rangesOf(*partition), (std::vector<std::pair<uint64_t, uint64_t>>{{50, 300}}));
}

TEST(AddSkipRange, GrowsBy1024BeforeAnyMerge) {
  PartitionPtr partition = newPartition();
  addSkipRange(*partition, 0, 1);
  EXPECT_EQ(partition->skippedCapacity, 1024u);
  // Entry i is [2i, 2i+1), which leaves a one-sector gap to the next, so none merge and the list
  // fills to exactly 1024.
  for (uint64_t i = 1; i < 1024; ++i) {
    addSkipRange(*partition, 2 * i, 2 * i + 1);
  }
  EXPECT_EQ(partition->skippedCount, 1024u);
  EXPECT_EQ(partition->skippedCapacity, 1024u);
  // This range merges with an entry, yet the full list grows first.
  addSkipRange(*partition, 0, 1);
  EXPECT_EQ(partition->skippedCapacity, 2048u);
  EXPECT_EQ(partition->skippedCount, 1024u);
  // The entries must survive the growth unchanged and in order.
  for (uint32_t i = 0; i < 1024; ++i) {
    EXPECT_EQ(skippedRange(*partition, i).first, 2u * i);
    EXPECT_EQ(skippedRange(*partition, i).limit, 2u * i + 1);
  }
}

TEST(SkipIfCovered, MovesToTheLimitOfTheFirstCoveringRangeInListOrder) {
  PartitionPtr partition = newPartition();
  uint64_t sector = 150;
  EXPECT_FALSE(skipIfCovered(*partition, sector));  // empty list
  addSkipRange(*partition, 100, 200);
  addSkipRange(*partition, 300, 400);
  addSkipRange(*partition, 150, 350);  // widens both
  ASSERT_EQ(rangesOf(*partition),
            (std::vector<std::pair<uint64_t, uint64_t>>{{100, 350}, {150, 400}}));
  sector = 160;
  // Sector 160 lies in both entries; 350 is then outside the first, whose limit is exclusive, but
  // inside 150-400, so a second call is needed to reach 400.
  EXPECT_TRUE(skipIfCovered(*partition, sector));
  EXPECT_EQ(sector, 350u);  // the first entry wins although the second ends later
  EXPECT_TRUE(skipIfCovered(*partition, sector));
  EXPECT_EQ(sector, 400u);
  EXPECT_FALSE(skipIfCovered(*partition, sector));
  EXPECT_EQ(sector, 400u);
  // One sector before the lowest start: not covered, and the position must stay as it was.
  sector = 99;
  EXPECT_FALSE(skipIfCovered(*partition, sector));
  EXPECT_EQ(sector, 99u);
}

}  // namespace
