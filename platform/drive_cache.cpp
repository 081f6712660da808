// The read cache of the drive under recovery.
//
// The scan reads every sector in turn and the record recovery reads whole
// clusters in between; one system call pair per 512 bytes would cost far
// more than the disk itself. Reads are served from a few windows of 64 KiB
// (small enough to stay in the processor's cache while the scan tests them),
// aligned to their size, kept in least-recently-used order: the scan's
// window stays while the records and content reads use the others. The
// drive is never written, so a window never goes stale. A window that can't
// be read whole, and any read that does not fit inside one window, go to the
// drive exactly as asked.
#include <cstdlib>
#include <cstring>

#include "platform/drive_reads.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kWindowSize = uint64_t{1} << 16;
constexpr uint32_t kWindowCount = 4;

struct Window {
  uint8_t* bytes;    // kWindowSize bytes, or null before first use
  uint64_t base;     // byte offset of the window on the drive
  uint32_t valid;    // bytes of the window read from the drive; 0 when empty
  uint64_t lastUse;  // for the least-recently-used choice
};

struct DriveCache {
  HANDLE drive = nullptr;
  uint64_t position = 0;
  uint64_t uses = 0;
  Window windows[kWindowCount] = {};
};

DriveCache cache;
DriveReadCounts counts = {};

bool isCached(HANDLE drive) { return drive != nullptr && drive == cache.drive; }

// One read as the system gives it, but for one thing: a read that delivers
// nothing is past the end of the drive, and says so as a drive does. An
// image file read at its end otherwise succeeds empty.
BOOL readHere(HANDLE drive, void* buffer, DWORD count, DWORD* countRead) {
  *countRead = 0;
  ++counts.reads;
  if (!readDriveHere(drive, buffer, count, countRead)) {
    counts.bytes += *countRead;
    return FALSE;
  }
  counts.bytes += *countRead;
  if (*countRead == 0 && count != 0) {
    SetLastError(ERROR_SECTOR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

BOOL readExactly(HANDLE drive, uint64_t offset, void* buffer, DWORD count, DWORD* countRead) {
  if (!positionDrive(drive, offset)) {
    *countRead = 0;
    return FALSE;
  }
  return readHere(drive, buffer, count, countRead);
}

// The window that holds [offset, offset + count) whole, reading it when
// needed; null when none can.
Window* windowFor(uint64_t offset, DWORD count) {
  uint64_t base = offset & ~(kWindowSize - 1);
  if (offset - base + count > kWindowSize) {
    return nullptr;
  }
  Window* victim = &cache.windows[0];
  Window* latest = &cache.windows[0];
  for (Window& window : cache.windows) {
    if (window.valid != 0 && window.base == base) {
      return offset - base + count <= window.valid ? &window : nullptr;
    }
    if (window.lastUse < victim->lastUse) {
      victim = &window;
    }
    if (window.lastUse > latest->lastUse) {
      latest = &window;
    }
  }
  // Reading on from the window used last (the scan's way) reuses that
  // window, which stays warm in the processor's cache, and leaves the
  // others to the records and content read in between.
  if (latest->valid == kWindowSize && latest->base + kWindowSize == base) {
    victim = latest;
  }
  if (victim->bytes == nullptr) {
    victim->bytes = static_cast<uint8_t*>(malloc(kWindowSize));
    if (victim->bytes == nullptr) {
      return nullptr;
    }
  }
  DWORD got = 0;
  victim->valid = 0;
  if (!readExactly(cache.drive, base, victim->bytes, static_cast<DWORD>(kWindowSize), &got)) {
    return nullptr;
  }
  victim->base = base;
  victim->valid = got;
  return offset - base + count <= got ? victim : nullptr;
}

}  // namespace

void cacheDriveReads(HANDLE drive) {
  for (Window& window : cache.windows) {
    window.valid = 0;
  }
  cache.drive = drive;
  cache.position = 0;
}

BOOL readDriveUncached(HANDLE drive, uint64_t offset, void* buffer, DWORD count, DWORD* countRead) {
  BOOL done = readExactly(drive, offset, buffer, count, countRead);
  if (isCached(drive)) {
    cache.position = offset + *countRead;
  }
  return done;
}

bool seekDrive(HANDLE drive, uint64_t offset) {
  // A position a drive can have only needs remembering; the rest is the
  // system's to refuse, with its own reason.
  if (isCached(drive) && offset < (uint64_t{1} << 62)) {
    cache.position = offset;
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  if (!positionDrive(drive, offset)) {
    return false;
  }
  if (isCached(drive)) {
    cache.position = offset;
  }
  return true;
}

BOOL readDrive(HANDLE drive, void* buffer, DWORD count, DWORD* countRead) {
  if (!isCached(drive)) {
    return readHere(drive, buffer, count, countRead);
  }
  uint64_t offset = cache.position;
  Window* window = windowFor(offset, count);
  if (window == nullptr) {
    BOOL done = readExactly(drive, offset, buffer, count, countRead);
    cache.position = offset + *countRead;
    return done;
  }
  window->lastUse = ++cache.uses;
  memcpy(buffer, window->bytes + (offset - window->base), count);
  *countRead = count;
  cache.position = offset + count;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

const uint8_t* viewDrive(HANDLE drive, uint64_t offset, DWORD count, DWORD* available) {
  if (!isCached(drive) || offset >= (uint64_t{1} << 62)) {
    return nullptr;
  }
  Window* window = windowFor(offset, count);
  if (window == nullptr) {
    return nullptr;
  }
  window->lastUse = ++cache.uses;
  *available = window->valid - static_cast<DWORD>(offset - window->base);
  cache.position = offset + count;
  return window->bytes + (offset - window->base);
}

DriveReadCounts driveReadCounts() { return counts; }
