#include "recover/bad_sectors.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <vector>

#include "ntfs/volume.h"
#include "recover/error_text.h"

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kChunkSectors = 128;               // sectors of one read back: 64 KiB
constexpr uint64_t kLargestStep = uint64_t{1} << 20;  // sectors: 512 MiB

struct Stretch {
  uint64_t first;
  uint64_t last;  // inclusive
  DWORD reason;
};

}  // namespace

struct BadSectors {
  std::map<uint64_t, uint64_t> known;  // first sector -> last, disjoint, never adjacent
  std::vector<Stretch> pending;        // recorded, not yet logged
  std::map<uint64_t, Stretch> held;    // recorded, logged when a later read meets them
  uint64_t unreadable = 0;
  uint8_t chunk[kChunkSectors * kSectorBytes];
};

namespace {

// Adds [first, last] to the known stretches, merging what overlaps or
// touches it; returns how many of its sectors were not known before.
// Sectors lie far below 2^63 (they are byte offsets / 512), so last + 1
// does not wrap.
uint64_t learnStretch(BadSectors& bad, uint64_t first, uint64_t last) {
  uint64_t added = last - first + 1;
  uint64_t mergedFirst = first;
  uint64_t mergedLast = last;
  auto it = bad.known.upper_bound(first);
  if (it != bad.known.begin() && std::prev(it)->second + 1 >= first) {
    --it;
  }
  while (it != bad.known.end() && it->first <= last + 1) {
    uint64_t overlapFirst = it->first > first ? it->first : first;
    uint64_t overlapLast = it->second < last ? it->second : last;
    if (overlapFirst <= overlapLast) {
      added -= overlapLast - overlapFirst + 1;
    }
    mergedFirst = it->first < mergedFirst ? it->first : mergedFirst;
    mergedLast = it->second > mergedLast ? it->second : mergedLast;
    it = bad.known.erase(it);
  }
  bad.known[mergedFirst] = mergedLast;
  return added;
}

void recordStretch(BadSectors* bad, uint64_t first, uint64_t last, DWORD reason) {
  if (bad == nullptr) {
    return;
  }
  uint64_t added = learnStretch(*bad, first, last);
  if (added == 0) {
    return;  // logged when it was first met
  }
  bad->unreadable += added;
  if (!bad->pending.empty() && bad->pending.back().last + 1 == first) {
    bad->pending.back().last = last;
    return;
  }
  bad->pending.push_back(Stretch{first, last, reason});
}

// Lets the held lines of the stretches that share a sector with [first,
// last] go with the next print, in sector order.
void releaseHeld(BadSectors* bad, uint64_t first, uint64_t last) {
  if (bad == nullptr || bad->held.empty()) {
    return;
  }
  auto it = bad->held.upper_bound(first);
  if (it != bad->held.begin() && std::prev(it)->second.last >= first) {
    --it;
  }
  while (it != bad->held.end() && it->first <= last) {
    bad->pending.push_back(it->second);
    it = bad->held.erase(it);
  }
}

// One read of `count` sectors from `sector` past the cache; a read that ends
// early at the drive's end leaves zeros behind what it delivered.
// No drive has a sector at or past kSectorLimit, nor one that a wrapped
// byte position would name.
bool pastEveryDrive(uint64_t sector, uint32_t count) {
  if (sector >= kSectorLimit || count > kSectorLimit - sector) {
    SetLastError(ERROR_SECTOR_NOT_FOUND);
    return true;
  }
  return false;
}

bool readUncached(HANDLE drive, uint64_t sector, uint32_t count, uint8_t* buffer) {
  DWORD bytes = count * kSectorBytes;
  DWORD got = 0;
  if (pastEveryDrive(sector, count)) {
    return false;
  }
  if (!readDriveUncached(drive, sector * kSectorBytes, buffer, bytes, &got)) {
    return false;
  }
  if (got < bytes) {
    memset(buffer + got, 0, bytes - got);
  }
  return true;
}

bool readThroughCache(HANDLE drive, uint64_t sector, uint32_t count, uint8_t* buffer) {
  DWORD bytes = count * kSectorBytes;
  DWORD got = 0;
  return !pastEveryDrive(sector, count) &&
         readDriveOnce(drive, sector * kSectorBytes, buffer, bytes, &got) && got == bytes;
}

}  // namespace

BadSectors* createBadSectors() { return new (std::nothrow) BadSectors; }

void destroyBadSectors(BadSectors* bad) { delete bad; }

uint64_t unreadableSectorCount(const BadSectors* bad) {
  return bad != nullptr ? bad->unreadable : 0;
}

bool knownUnreadable(const BadSectors* bad, uint64_t sector, uint64_t& last) {
  if (bad == nullptr || bad->known.empty()) {
    return false;
  }
  auto it = bad->known.upper_bound(sector);
  if (it == bad->known.begin()) {
    return false;
  }
  --it;
  if (sector > it->second) {
    return false;
  }
  last = it->second;
  return true;
}

uint64_t crossUnreadable(BadSectors* bad, HANDLE drive, uint64_t sector, uint64_t limit,
                         DWORD reason) {
  if (sector >= limit) {
    return limit;
  }
  uint64_t knownLast = 0;
  if (knownUnreadable(bad, sector, knownLast)) {
    releaseHeld(bad, sector, knownLast);
    return knownLast < limit - 1 ? knownLast + 1 : limit;
  }
  if (bad == nullptr) {
    return sector + 1;  // without an account, each failing sector is passed over alone
  }
  uint8_t one[kSectorBytes];
  // Forward, in growing steps, to the first sector that reads (or the limit).
  uint64_t lastBad = sector;
  uint64_t step = 1;
  uint64_t good = limit;
  while (limit - lastBad > step) {
    uint64_t probe = lastBad + step;
    uint64_t probeLast = 0;
    if (!knownUnreadable(bad, probe, probeLast) && readUncached(drive, probe, 1, one)) {
      good = probe;
      break;
    }
    lastBad = probe;
    step = step < kLargestStep ? step * 2 : step;
  }
  // Back from there: the good sectors before it are kept, up to the first
  // that fails, which ends the stretch.
  uint64_t end = good;
  while (end > lastBad + 1) {
    uint64_t begin = end - lastBad - 1 > kChunkSectors ? end - kChunkSectors : lastBad + 1;
    if (readUncached(drive, begin, static_cast<uint32_t>(end - begin), bad->chunk)) {
      end = begin;
      continue;
    }
    uint64_t s = end;
    while (s > begin && readUncached(drive, s - 1, 1, one)) {
      --s;
    }
    if (s > begin) {
      lastBad = s - 1;
    }
    break;
  }
  recordStretch(bad, sector, lastBad, reason);
  return lastBad + 1;
}

uint64_t readSectorsTolerantly(BadSectors* bad, HANDLE drive, uint64_t first, uint32_t count,
                               uint8_t* buffer, uint64_t* missing) {
  if (count == 0 || readThroughCache(drive, first, count, buffer) ||
      readThroughCache(drive, first, count, buffer)) {
    return 0;
  }
  uint64_t limit = first + count;
  uint64_t unreadable = 0;
  uint64_t sector = first;
  while (sector < limit) {
    uint8_t* bytes = buffer + (sector - first) * kSectorBytes;
    uint64_t knownLast = 0;
    bool known = knownUnreadable(bad, sector, knownLast);
    if (known) {
      releaseHeld(bad, sector, knownLast);
    }
    if (!known && readUncached(drive, sector, 1, bytes)) {
      ++sector;
      continue;
    }
    DWORD reason = GetLastError();
    if (reason == ERROR_SECTOR_NOT_FOUND && missing != nullptr) {
      // Past the drive's end: nothing further is there to read.
      memset(bytes, 0, (limit - sector) * kSectorBytes);
      *missing = sector;
      return unreadable + (limit - sector);
    }
    uint64_t resume = crossUnreadable(bad, drive, sector, limit, reason);
    memset(bytes, 0, (resume - sector) * kSectorBytes);
    unreadable += resume - sector;
    sector = resume;
  }
  return unreadable;
}

void holdUnreadableStretches(BadSectors* bad) {
  if (bad == nullptr) {
    return;
  }
  for (const Stretch& stretch : bad->pending) {
    bad->held[stretch.first] = stretch;
  }
  bad->pending.clear();
}

void releaseHeldStretches(BadSectors* bad) {
  if (bad != nullptr) {
    releaseHeld(bad, 0, UINT64_MAX);
  }
}

void printUnreadableStretches(BadSectors* bad) {
  if (bad == nullptr) {
    return;
  }
  DWORD saved = GetLastError();
  for (const Stretch& stretch : bad->pending) {
    printf("tazzle: sectors %llu-%llu unreadable (", static_cast<unsigned long long>(stretch.first),
           static_cast<unsigned long long>(stretch.last));
    SetLastError(stretch.reason);
    printLastError();
    printf(")\n");
  }
  bad->pending.clear();
  SetLastError(saved);
}
