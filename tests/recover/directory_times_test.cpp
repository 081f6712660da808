// The list of directory times set at the end of a run: deepest first, the
// first note of a directory winning, and its bound.
#include "recover/directory_times.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Stand-ins for placed directories: only their addresses are used.
char places[8];

PlacedDirectory* place(int i) { return reinterpret_cast<PlacedDirectory*>(&places[i]); }

DirectoryStamp stamp(int directory, uint32_t depth, uint32_t lastWrite) {
  return DirectoryStamp{place(directory), depth, {1, 0}, {2, 0}, {lastWrite, 0}};
}

struct Applied {
  std::vector<DirectoryStamp> stamps;
  PlacedDirectory* refuse = nullptr;
};

bool record(void* context, const DirectoryStamp& stamp) {
  Applied& applied = *static_cast<Applied*>(context);
  applied.stamps.push_back(stamp);
  return stamp.directory != applied.refuse;
}

TEST(DirectoryTimes, DeepestFirstAndTheFirstNoteOfADirectoryWins) {
  DirectoryTimeList list;
  // The order a scan meets them in: a leaf before its parent's own record,
  // a directory placed again by a stale copy of its record.
  const DirectoryStamp notes[] = {stamp(3, 3, 30), stamp(1, 1, 10), stamp(2, 2, 20),
                                  stamp(3, 3, 99), stamp(4, 1, 40), stamp(5, 2, 50)};
  for (const DirectoryStamp& note : notes) {
    ASSERT_TRUE(noteDirectoryTimes(list, note));
  }
  Applied applied;
  applied.refuse = place(2);
  // A directory that can't be set costs itself alone.
  EXPECT_EQ(applyDirectoryTimes(list, record, &applied), 4u);
  ASSERT_EQ(applied.stamps.size(), 5u);
  uint32_t depth = UINT32_MAX;
  for (const DirectoryStamp& done : applied.stamps) {
    EXPECT_LE(done.depth, depth);
    depth = done.depth;
    EXPECT_NE(done.lastWrite.dwLowDateTime, 99u) << "a later note overrode the first";
  }
  EXPECT_EQ(applied.stamps[0].directory, place(3));
  EXPECT_TRUE(list.stamps.empty());
  // Nothing is set twice on a second call.
  Applied again;
  EXPECT_EQ(applyDirectoryTimes(list, record, &again), 0u);
  EXPECT_TRUE(again.stamps.empty());
}

TEST(DirectoryTimes, AFullListRefusesTheNoteAndKeepsWhatItHolds) {
  DirectoryTimeList list;
  list.capacity = 2;
  EXPECT_TRUE(noteDirectoryTimes(list, stamp(1, 1, 10)));
  EXPECT_TRUE(noteDirectoryTimes(list, stamp(2, 2, 20)));
  EXPECT_FALSE(noteDirectoryTimes(list, stamp(3, 3, 30)));
  Applied applied;
  EXPECT_EQ(applyDirectoryTimes(list, record, &applied), 2u);
  ASSERT_EQ(applied.stamps.size(), 2u);
  EXPECT_EQ(applied.stamps[0].directory, place(2));
  EXPECT_EQ(applied.stamps[1].directory, place(1));
}

}  // namespace
