// Parent chains that a damaged or hostile MFT makes, against the size of
// what a run writes: a chain deeper than the depth the recovery follows,
// in either order on the disk, and a record that is the parent of a
// thousand records but no directory. Each directory record is placed once
// and each file written once, whatever the chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/robustness/robustness_support.h"
#include "tests/support/crafted_volume.h"
#include "tests/support/fixtures.h"

namespace {

using namespace crafted;

constexpr uint64_t kFirstRecord = 16;
constexpr uint64_t kLevels = 1500;  // beyond the 1,024 levels a chain is followed
constexpr uint64_t kChildren = 1000;

// How many directories and files lie below `root` (find walks any depth).
struct Counts {
  uint64_t directories = 0;
  uint64_t files = 0;
};

Counts countEntries(const std::string& root) {
  Counts counts;
  for (const char* type : {"d", "f"}) {
    ProcessResult found = runProgram(
        {"sh", "-c", "find . -mindepth 1 -type " + std::string(type) + " | wc -l"}, {}, root);
    EXPECT_EQ(found.exitCode, 0) << found.err;
    (type[0] == 'd' ? counts.directories : counts.files) = std::stoull(found.out);
  }
  return counts;
}

class HostileChains : public CraftedVolumeTest {
 public:
  HostileChains() : CraftedVolumeTest(4096) {}
};

// One directory per level and the file at the bottom, one line per record:
// with the root's level first on the disk, and with the deepest first, so
// that the first record's chain is cut and its upper part placed later.
TEST_F(HostileChains, ChainDeeperThanTheCutIsPlacedOnce) {
  for (bool deepestFirst : {false, true}) {
    SCOPED_TRACE(deepestFirst ? "deepest first" : "root's level first");
    emptyDirectory(out);
    for (uint64_t level = 0; level < kLevels; ++level) {
      uint64_t record = deepestFirst ? kFirstRecord + kLevels - 1 - level : kFirstRecord + level;
      uint64_t parent = level == 0 ? kRoot : (deepestFirst ? record + 1 : record - 1);
      std::string name = std::to_string(level);
      putDirectory(record, parent, std::u16string(name.begin(), name.end()));
    }
    uint64_t bottom = deepestFirst ? kFirstRecord : kFirstRecord + kLevels - 1;
    putFile(kFirstRecord + kLevels, bottom, u"bottom.txt", "at the bottom");
    ProcessResult result = run();
    EXPECT_EQ(result.exitCode, 0) << result.out.substr(result.out.size() - 2000);
    // The root's line, then one line per record.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1 + kLevels + 1);
    Counts counts = countEntries(out);
    EXPECT_EQ(counts.directories, kLevels);
    EXPECT_EQ(counts.files, 1u);
  }
}

// A parent that is no directory (its record reused by a file): its
// children land where the chain is cut, the root, and it is written once.
TEST_F(HostileChains, FileParentOfAThousandRecordsIsWrittenOnce) {
  putFile(kFirstRecord, kRoot, u"parent", std::string(400, 'p'));
  for (uint64_t i = 1; i <= kChildren; ++i) {
    putFile(kFirstRecord + i, kFirstRecord,
            u"child " + std::u16string(1, u'a' + i % 26) + std::u16string(1, u'a' + i / 26 % 26),
            "c");
  }
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  Counts counts = countEntries(out);
  EXPECT_EQ(counts.directories, 0u);
  EXPECT_EQ(counts.files, kChildren + 1);
  EXPECT_EQ(content("parent"), std::string(400, 'p'));
}

}  // namespace
