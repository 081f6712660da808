#include "recover/file_sectors.h"

#include <cstddef>
#include <deque>
#include <new>

namespace {

// `count` sectors from `first` on, `step` sectors apart (0 for one sector).
struct SectorRun {
  uint64_t first;
  uint32_t step;
  uint32_t count;
};

uint64_t lastOf(const SectorRun& run) {
  return run.first + static_cast<uint64_t>(run.step) * (run.count - 1);
}

// Steps taken one by one before a lookup searches instead.
constexpr size_t kLinearSteps = 8;

}  // namespace

struct FileSectors {
  std::deque<SectorRun> runs;
  size_t cursor = 0;  // the run the last lookup ended in
};

FileSectors* createFileSectors() { return new (std::nothrow) FileSectors; }

void destroyFileSectors(FileSectors* list) { delete list; }

bool noteFileSector(FileSectors& list, uint64_t sector) {
  if (!list.runs.empty()) {
    SectorRun& last = list.runs.back();
    uint64_t lastSector = lastOf(last);
    if (sector <= lastSector) {
      return false;
    }
    uint64_t gap = sector - lastSector;
    if (last.count == 1 && gap <= UINT32_MAX) {
      last.step = static_cast<uint32_t>(gap);
      last.count = 2;
      return true;
    }
    if (gap == last.step && last.count < UINT32_MAX) {
      ++last.count;
      return true;
    }
  }
  if (list.runs.size() >= kMaxFileSectorRuns) {
    return false;
  }
  try {
    list.runs.push_back(SectorRun{sector, 0, 1});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

uint64_t nextFileSector(FileSectors& list, uint64_t sector) {
  const std::deque<SectorRun>& runs = list.runs;
  // The first run that ends at or after `sector`: the runs, and so their
  // ends, ascend.
  size_t at = list.cursor < runs.size() ? list.cursor : runs.size();
  bool behind = at > 0 && lastOf(runs[at - 1]) >= sector;
  size_t steps = 0;
  while (!behind && at < runs.size() && lastOf(runs[at]) < sector && steps < kLinearSteps) {
    ++at;
    ++steps;
  }
  if (behind || (at < runs.size() && lastOf(runs[at]) < sector)) {
    size_t low = 0;
    size_t high = runs.size();
    while (low < high) {
      size_t middle = low + (high - low) / 2;
      if (lastOf(runs[middle]) < sector) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    at = low;
  }
  list.cursor = at;
  if (at >= runs.size()) {
    return UINT64_MAX;
  }
  const SectorRun& run = runs[at];
  if (sector <= run.first) {
    return run.first;
  }
  uint64_t stepsIn = (sector - run.first + run.step - 1) / run.step;
  return run.first + stepsIn * run.step;
}
