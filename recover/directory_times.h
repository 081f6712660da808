// The times of the directories a run places, kept until their entries are
// written and set at the end, deepest first: creating an entry in a
// directory moves its modification time, so a directory's own times can
// only stand once nothing more goes into it.
//
// The list is bounded: it holds the times of at most kMaxTimedDirectories
// directories (32 bytes each on the 32-bit build, 40 on 64-bit: 16 to
// 20 MiB at most). A directory noted beyond that gets its times at once.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

struct OutputTree;
struct PlacedDirectory;

constexpr uint32_t kMaxTimedDirectories = 524288;

struct DirectoryStamp {
  PlacedDirectory* directory;
  uint32_t depth;  // levels below the output directory, 1 for its own entries
  FILETIME creation;
  FILETIME lastAccess;
  FILETIME lastWrite;
};

struct DirectoryTimeList {
  std::vector<DirectoryStamp> stamps;
  uint32_t capacity = kMaxTimedDirectories;
};

// Notes the times to give `stamp.directory` at the end. False when the list
// is full: the caller sets them now.
bool noteDirectoryTimes(DirectoryTimeList& list, const DirectoryStamp& stamp);

// Sets the times noted, deepest directories first; a directory noted more
// than once gets the times noted first. `set` gives one directory its times
// (false when it could not: the others are set all the same). Empties the
// list; returns the directories whose times were set.
typedef bool (*SetDirectoryStamp)(void* context, const DirectoryStamp& stamp);
uint32_t applyDirectoryTimes(DirectoryTimeList& list, SetDirectoryStamp set, void* context);

// Gives the directory of `stamp` its times now; `tree` is the run's
// OutputTree. False, with the reason, when it can't be opened or set.
bool setPlacedDirectoryTimes(void* tree, const DirectoryStamp& stamp);

// Sets the times noted for the directories of `tree`, as
// applyDirectoryTimes does.
uint32_t setNotedDirectoryTimes(DirectoryTimeList& list, OutputTree& tree);
