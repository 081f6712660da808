#include "recover/skip_index.h"

#include <map>
#include <new>

// Interval start -> interval limit. Intervals neither overlap nor touch, so
// the limit of the interval that holds a sector is never covered itself.
struct SkipIndex {
  std::map<uint64_t, uint64_t> intervals;
};

SkipIndex* createSkipIndex() { return new (std::nothrow) SkipIndex; }

void destroySkipIndex(SkipIndex* index) { delete index; }

bool addToSkipIndex(SkipIndex& index, uint64_t first, uint64_t limit) {
  if (first >= limit) {
    return true;
  }
  std::map<uint64_t, uint64_t>& intervals = index.intervals;
  auto next = intervals.upper_bound(first);
  if (next != intervals.begin()) {
    auto before = std::prev(next);
    if (before->second >= first) {  // overlapping or touching: taken in
      first = before->first;
      limit = before->second > limit ? before->second : limit;
      next = intervals.erase(before);
    }
  }
  while (next != intervals.end() && next->first <= limit) {
    limit = next->second > limit ? next->second : limit;
    next = intervals.erase(next);
  }
  // The tree's nodes come from the heap; without memory the index can't
  // hold the range, and the caller falls back to the list.
  try {
    intervals.emplace_hint(next, first, limit);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

uint64_t firstUncovered(const SkipIndex& index, uint64_t sector) {
  auto next = index.intervals.upper_bound(sector);
  if (next == index.intervals.begin()) {
    return sector;
  }
  auto holder = std::prev(next);
  return holder->second > sector ? holder->second : sector;
}

bool coversAny(const SkipIndex& index, uint64_t first, uint64_t limit) {
  if (first >= limit) {
    return false;
  }
  uint64_t uncovered = firstUncovered(index, first);
  if (uncovered != first) {
    return true;
  }
  auto next = index.intervals.upper_bound(first);
  return next != index.intervals.end() && next->first < limit;
}

uint64_t nextCovered(const SkipIndex& index, uint64_t sector) {
  if (firstUncovered(index, sector) != sector) {
    return sector + 1 > sector ? sector + 1 : sector;
  }
  auto next = index.intervals.upper_bound(sector);
  return next == index.intervals.end() ? UINT64_MAX : next->first;
}
