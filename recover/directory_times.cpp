/*
 * Buffers directory stamps up to a cap, then sorts and drains them in one pass through a callback;
 * the one supplied here opens each directory in the output tree before setting its times.
 */
#include "recover/directory_times.h"

#include <algorithm>
#include <functional>

#include "recover/output_tree.h"

bool noteDirectoryTimes(DirectoryTimeList& list, const DirectoryStamp& stamp) {
  if (list.stamps.size() >= list.capacity) {
    return false;
  }
  list.stamps.push_back(stamp);
  return true;
}

uint32_t applyDirectoryTimes(DirectoryTimeList& list, SetDirectoryStamp set, void* context) {
  std::vector<DirectoryStamp>& stamps = list.stamps;
  // Deepest first; among the notes of one directory the first noted, which
  // the stable sort keeps first.
  std::stable_sort(stamps.begin(), stamps.end(),
                   [](const DirectoryStamp& a, const DirectoryStamp& b) {
                     if (a.depth != b.depth) {
                       return a.depth > b.depth;
                     }
                     // Groups one directory's notes side by side; std::less orders unrelated
                     // pointers, for which a plain < is unspecified.
                     return std::less<PlacedDirectory*>()(a.directory, b.directory);
                   });
  uint32_t setCount = 0;
  for (size_t i = 0; i < stamps.size(); ++i) {
    // Comparing with the neighbour suffices after the sort: of notes A, A, B the second A is
    // skipped, even if setting the first failed.
    if (i > 0 && stamps[i].directory == stamps[i - 1].directory &&
        stamps[i].depth == stamps[i - 1].depth) {
      continue;
    }
    if (set(context, stamps[i])) {
      ++setCount;
    }
  }
  // Swapping with a temporary releases the storage, which clear() would keep.
  std::vector<DirectoryStamp>().swap(stamps);
  return setCount;
}

bool setPlacedDirectoryTimes(void* tree, const DirectoryStamp& stamp) {
  OutputDirectory* directory =
      openPlacedDirectory(*static_cast<OutputTree*>(tree), stamp.directory);
  return directory != nullptr &&
         setOutputDirectoryTimes(directory, &stamp.creation, &stamp.lastAccess, &stamp.lastWrite);
}

uint32_t setNotedDirectoryTimes(DirectoryTimeList& list, OutputTree& tree) {
  // Opening and setting directories may overwrite the last-error value, so the caller's is put
  // back afterwards.
  DWORD reason = GetLastError();
  uint32_t count = applyDirectoryTimes(list, setPlacedDirectoryTimes, &tree);
  SetLastError(reason);
  return count;
}
