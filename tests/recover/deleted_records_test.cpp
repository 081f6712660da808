// What a deleted record's content and parent come to: the runs of its
// stream with the clusters the live tree holds turned into holes (whole
// compression units for a compressed stream), and the record at its
// parent's number told apart by its flags and sequence number.
#include "recover/deleted_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ntfs/mft_record.h"
#include "ntfs/run_list.h"
#include "ntfs/shared_block.h"
#include "recover/live_clusters.h"
#include "recover/partition.h"
#include "recover/skip_index.h"
#include "tests/support/ntfs_builder.h"

namespace {

// Checks two decisions about records not in use, each with a table of cases run through one
// parameterized test. The first writes a stream's runs as an NTFS run list, marks sectors live in
// a hand-filled partition, passes a reader over the list to freeRunsOnly, and compares the decoded
// runs and the reused flag with the expected ones. The second gives classifyParent a record's
// flags and sequence number together with the number a reference holds. No volume is read, and the
// deleter frees the partition even when an assertion ends the test early.
struct PartitionDeleter {
  void operator()(Partition* partition) const { destroyPartition(partition); }
};

// A run as the tests write it: `clusters` from `lcn`, or a hole (lcn -1).
struct Run {
  int64_t lcn;
  uint64_t clusters;
  // Holes compare equal only because decoded gives them the same lcn, -1, that the tables write.
  bool operator==(const Run& other) const { return lcn == other.lcn && clusters == other.clusters; }
};

std::ostream& operator<<(std::ostream& out, const Run& run) {
  return run.lcn < 0 ? out << "hole " << run.clusters : out << run.clusters << " at " << run.lcn;
}

Bytes encoded(const std::vector<Run>& runs) {
  std::vector<std::pair<uint64_t, int64_t>> pairs;
  int64_t previous = 0;
  for (const Run& run : runs) {
    // Each start is stored as the difference from the last placed run, and 0 marks a hole: 100,
    // hole, 200 becomes 100, 0, 100. So a case can't place two successive runs at the same lcn, or
    // its first at lcn 0.
    pairs.emplace_back(run.clusters, run.lcn < 0 ? 0 : run.lcn - previous);
    previous = run.lcn < 0 ? previous : run.lcn;
  }
  Bytes bytes = runList(pairs);
  // A zero header byte ends an NTFS run list.
  bytes.push_back(0);
  return bytes;
}

std::vector<Run> decoded(RunReader& reader) {
  std::vector<Run> runs;
  for (bool more = reader.firstRun(); more; more = reader.nextRun()) {
    // One entry per run the reader steps to, with no merging here, so an expected {-1, 4} asks for
    // one hole of four clusters.
    runs.push_back(Run{reader.sparse ? -1 : static_cast<int64_t>(reader.lcn), reader.runLength});
  }
  return runs;
}

struct FilterCase {
  const char* title;
  // With 8, cluster 101 covers sectors 1808 to 1815, so the live sector 1811 alone is enough to
  // make it a hole.
  uint8_t clusterSectors;
  std::vector<Run> runs;
  std::vector<std::pair<uint64_t, uint64_t>> liveSectors;  // the live files' runs
  // With 4, a live cluster at position 5 of the stream turns positions 4 to 7 into a hole.
  uint64_t unitClusters;
  // Live clusters past this count don't matter, but it is rounded up to whole units: 5 needed in
  // units of 4 means 8 are checked, so position 7 counts.
  uint64_t neededClusters;
  std::vector<Run> expected;
  bool reused;
  std::vector<std::pair<uint64_t, uint64_t>> mftSectors = {};  // the MFT's records
};

class FreeRunsOnly : public testing::TestWithParam<FilterCase> {};

TEST_P(FreeRunsOnly, TurnsTheLiveTreesClustersIntoHoles) {
  const FilterCase& c = GetParam();
  std::unique_ptr<Partition, PartitionDeleter> partition(createPartition());
  ASSERT_NE(partition, nullptr);
  partition->firstSector = 1000;
  partition->endSector = 100000;
  partition->clusterSectors = c.clusterSectors;
  for (const auto& [first, limit] : c.liveSectors) {
    // The limit is exclusive: 1103 to 1105 marks clusters 103 and 104 only.
    addSkipRange(*partition, first, limit);
  }
  // The MFT's records are a second source of live sectors; their case leaves liveSectors empty, so
  // its hole can come from this index alone.
  if (!c.mftSectors.empty()) {
    partition->mftSectors = createSkipIndex();
    ASSERT_NE(partition->mftSectors, nullptr);
    for (const auto& [first, limit] : c.mftSectors) {
      addToSkipIndex(*partition->mftSectors, first, limit);
    }
  }
  Bytes list = encoded(c.runs);
  uint8_t* block = blockAlloc(static_cast<uint32_t>(list.size()));
  ASSERT_NE(block, nullptr);
  std::copy(list.begin(), list.end(), block);
  RunReader original(block, static_cast<uint32_t>(list.size()), 0);
  // The test gives up its hold before the list is read, so the reader has to keep the bytes
  // available by itself.
  blockRelease(block);
  LiveClusters live{*partition, nullptr, nullptr};
  // Starts as the wrong answer, so the check fails unless freeRunsOnly writes the flag in both
  // outcomes.
  bool reused = !c.reused;
  std::unique_ptr<RunReader> kept =
      freeRunsOnly(original, live, c.unitClusters, c.neededClusters, &reused);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(decoded(*kept), c.expected);
  EXPECT_EQ(reused, c.reused);
}

// Sectors of cluster n with one sector a cluster: 1000 + n. Each case: its
// clusters' sectors, its runs, the live files' runs, the clusters of a unit,
// the clusters read, the runs kept, whether any was reused, the MFT's records.
// clang-format off
const FilterCase kFilterCases[] = {
    {"NothingLive", 1, {{100, 10}}, {{1050, 1060}}, 1, 10, {{100, 10}}, false},
    {"LiveInTheMiddle", 1, {{100, 10}}, {{1103, 1105}}, 1, 10, {{100, 3}, {-1, 2}, {105, 5}}, true},
    {"LiveBeyondWhatIsRead", 1, {{100, 10}}, {{1106, 1108}}, 1, 4, {{100, 10}}, false},
    {"WhollyLive", 1, {{100, 4}, {300, 2}}, {{1090, 1400}}, 1, 6, {{-1, 6}}, true},
    {"HolesJoinTheSparseRunBeside", 1, {{100, 2}, {-1, 3}, {200, 2}}, {{1200, 1201}}, 1, 7,
     {{100, 2}, {-1, 4}, {201, 1}}, true},
    {"BackwardsRunsKeepTheirPlaces", 1, {{100, 2}, {50, 2}}, {{1100, 1101}}, 1, 4,
     {{-1, 1}, {101, 1}, {50, 2}}, true},
    {"ASectorOfAClusterMakesItLive", 8, {{100, 3}}, {{1000 + 808 + 3, 1000 + 808 + 4}}, 1, 3,
     {{100, 1}, {-1, 1}, {102, 1}}, true},
    {"AWholeCompressionUnit", 1, {{100, 16}}, {{1105, 1106}}, 4, 16,
     {{100, 4}, {-1, 4}, {108, 8}}, true},
    {"APackedUnitWithItsSparseTail", 1, {{100, 2}, {-1, 2}, {50, 4}}, {{1101, 1102}}, 4, 8,
     {{-1, 4}, {50, 4}}, true},
    {"TheLastUnitIsReadWhole", 1, {{100, 8}}, {{1107, 1108}}, 4, 5, {{100, 4}, {-1, 4}}, true},
    {"TheMftsRecordsAreLive", 1, {{100, 6}}, {}, 1, 6, {{100, 2}, {-1, 2}, {104, 2}}, true,
     {{1102, 1104}}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Streams, FreeRunsOnly, testing::ValuesIn(kFilterCases),
                         [](const testing::TestParamInfo<FilterCase>& info) {
                           // GoogleTest accepts only unique names of letters, digits and
                           // underscores here, which binds the titles.
                           return std::string(info.param.title);
                         });

struct ParentCase {
  const char* title;
  uint16_t flags;
  uint16_t sequence;
  // The number the child's reference holds; 0 matches whatever number the record has.
  uint16_t referenceSequence;
  ParentState expected;
};

class ClassifyParent : public testing::TestWithParam<ParentCase> {};

TEST_P(ClassifyParent, ByFlagsAndSequence) {
  const ParentCase& c = GetParam();
  EXPECT_EQ(classifyParent(c.flags, c.sequence, c.referenceSequence), c.expected);
}

constexpr uint16_t kLiveDirectory = kRecordInUse | kRecordIsDirectory;
constexpr uint16_t kFreedDirectory = kRecordIsDirectory;

// A directory in use must match the reference exactly. A freed one may also be one ahead, since
// freeing can raise its number: 8 against 7 is Deleted, 9 against 7 is Lost. The raise skips 0, so
// 0xFFFF is followed by 1. A record without the directory flag is Lost.
INSTANTIATE_TEST_SUITE_P(
    Records, ClassifyParent,
    testing::Values(
        ParentCase{"LiveDirectory", kLiveDirectory, 7, 7, ParentState::Live},
        ParentCase{"ANewDirectoryTookTheRecord", kLiveDirectory, 8, 7, ParentState::Lost},
        ParentCase{"ANewFileTookTheRecord", kRecordInUse, 8, 7, ParentState::Lost},
        ParentCase{"DeletedDirectory", kFreedDirectory, 8, 7, ParentState::Deleted},
        ParentCase{"DeletedWithoutRaisingTheNumber", kFreedDirectory, 7, 7, ParentState::Deleted},
        ParentCase{"FreedAgainAfterAnotherFile", kFreedDirectory, 9, 7, ParentState::Lost},
        ParentCase{"AFileFreed", 0, 8, 7, ParentState::Lost},
        ParentCase{"TheNumberWrapsPast0xFFFF", kFreedDirectory, 1, 0xFFFF, ParentState::Deleted},
        ParentCase{"NoSequenceInTheReferenceLive", kLiveDirectory, 5, 0, ParentState::Live},
        ParentCase{"NoSequenceInTheReferenceFreed", kFreedDirectory, 5, 0, ParentState::Deleted}),
    [](const testing::TestParamInfo<ParentCase>& info) { return std::string(info.param.title); });

}  // namespace
