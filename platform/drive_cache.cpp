// The read cache of the drive under recovery.
//
// The scan reads every sector in turn and the record recovery reads whole
// clusters in between; one system call pair per 512 bytes would cost far
// more than the disk itself. Where the scan has said how far it reads on
// (expectDriveReads: up to the next range already copied), its views come
// from one stream window read that far at once, 64 KiB at least and 1 MiB
// at most, from the 4 KiB boundary before the view: a long stretch costs a
// system call per MiB, and little of the content already copied behind a
// short gap is read again (copied ranges packed close still share a read).
// Everything else is served from 64 windows of 64 KiB (4 MiB, enough for
// the records of the directories in use and the small files between them;
// small enough that a window the first pass tests stays in the processor's
// cache), aligned to their size, kept in least-recently-used order; the
// stream window serves them too when it holds their bytes (the record the
// scan has just found). The drive is never written, so a window never goes
// stale. A window that can't be read whole, and any read that does not fit
// inside one window, go to the drive exactly as asked. A stream read that
// fails is tried again as one window of 64 KiB, and up to that read's end
// the stream is read a window at a time. On a device of sectors larger than
// 512 bytes (4 KiB) a read as asked that does not take them whole is read
// with the sector boundaries around it: a raw disk read without the
// system's cache (Windows) refuses anything else.
#include <cstdlib>
#include <cstring>

#include "platform/drive_reads.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kWindowSize = uint64_t{1} << 16;
constexpr uint32_t kWindowCount = 64;
constexpr uint64_t kStreamLargest = uint64_t{1} << 20;
constexpr uint64_t kStreamAlignment = uint64_t{1} << 12;  // a sector of any drive
// The largest read of readDriveOnce taken with the sector boundaries around it.
constexpr uint64_t kBounceBytes = kStreamLargest + 2 * kStreamAlignment;

struct Window {
  uint8_t* bytes;    // kWindowSize bytes, or null before first use
  uint64_t base;     // byte offset of the window on the drive
  uint32_t valid;    // bytes of the window read from the drive; 0 when empty
  uint64_t lastUse;  // for the least-recently-used choice
};

// The scan's window: `valid` bytes from `base`.
struct Stream {
  uint8_t* bytes;  // kStreamLargest bytes, or null before first use
  uint64_t base;
  uint32_t valid;  // 0 when empty
};

struct DriveCache {
  HANDLE drive = nullptr;
  uint64_t position = 0;
  uint64_t uses = 0;
  Window windows[kWindowCount] = {};
  Stream stream = {};
  uint8_t* bounce = nullptr;        // kBounceBytes, or null before first use
  uint64_t expectedLimit = 0;       // the views read on up to this byte (expectDriveReads)
  uint64_t failedUntil = 0;         // a larger stream read failed before this byte
  uint64_t streamEnd = 0;           // where the last stream read ended; 0 before the first
  bool readAhead = false;           // the stream is read ahead (readViewsAhead)
  uint32_t sectorBytes = 0;         // the device's sectors when larger than 512 bytes, else 0
  uint8_t* sectorBounce = nullptr;  // kBounceBytes for reads widened to those, or null
};

DriveCache cache;
DriveReadCounts counts = {};

bool isCached(HANDLE drive) { return drive != nullptr && drive == cache.drive; }

// A buffer of `size` bytes that begins on a 4 KiB boundary, for the cache's
// life (the run's): the system copies into a buffer so aligned several
// times faster than into one a few bytes off a page, as a large block from
// malloc is. Null when memory is short.
uint8_t* alignedBuffer(uint64_t size) {
  uint8_t* block = static_cast<uint8_t*>(malloc(size + kStreamAlignment));
  if (block == nullptr) {
    return nullptr;
  }
  uintptr_t address = reinterpret_cast<uintptr_t>(block);
  uintptr_t aligned =
      (address + kStreamAlignment - 1) & ~static_cast<uintptr_t>(kStreamAlignment - 1);
  return block + (aligned - address);
}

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

BOOL readAsAsked(HANDLE drive, uint64_t offset, void* buffer, DWORD count, DWORD* countRead) {
  if (!positionDrive(drive, offset)) {
    *countRead = 0;
    return FALSE;
  }
  return readHere(drive, buffer, count, countRead);
}

// [offset, offset + count) read as whole sectors of `unit` bytes (up to
// 4 KiB), as many at a time as `bounce` (kBounceBytes) holds: what a device
// of sectors larger than 512 bytes read without the system's cache (a raw
// disk on Windows) takes, where a read that does not begin and end on its
// sectors fails whatever the disk holds. Delivers less across the drive's
// end, as a read as asked does.
BOOL readWholeSectors(HANDLE drive, uint64_t offset, uint8_t* buffer, DWORD count, DWORD* countRead,
                      uint32_t unit, uint8_t* bounce) {
  DWORD done = 0;
  while (done < count) {
    uint64_t at = offset + done;
    uint64_t first = at & ~(uint64_t{unit} - 1);
    uint64_t lead = at - first;
    uint64_t room = kBounceBytes - lead;
    uint64_t piece = count - done < room ? count - done : room;
    uint64_t end = (at + piece + unit - 1) & ~(uint64_t{unit} - 1);
    DWORD got = 0;
    bool read = readAsAsked(drive, first, bounce, static_cast<DWORD>(end - first), &got);
    uint64_t after = read && got > lead ? got - lead : 0;
    DWORD delivered = static_cast<DWORD>(after < piece ? after : piece);
    if (delivered == 0) {
      // The pieces before, if any, came up to the drive's end.
      bool atEnd = done != 0 && (read || GetLastError() == ERROR_SECTOR_NOT_FOUND);
      *countRead = atEnd ? done : 0;
      if (atEnd) {
        SetLastError(ERROR_SUCCESS);
      } else if (read) {
        SetLastError(ERROR_SECTOR_NOT_FOUND);
      }
      return atEnd ? TRUE : FALSE;
    }
    memcpy(buffer + done, bounce + lead, delivered);
    done += delivered;
    if (delivered < piece) {
      break;  // across the drive's end
    }
  }
  *countRead = done;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// A read of the cached drive exactly as asked, but on a device of larger
// sectors widened to them.
BOOL readExactly(HANDLE drive, uint64_t offset, void* buffer, DWORD count, DWORD* countRead) {
  uint32_t unit = isCached(drive) ? cache.sectorBytes : 0;
  if (unit == 0 || ((offset | count) & (unit - 1)) == 0) {
    return readAsAsked(drive, offset, buffer, count, countRead);
  }
  if (cache.sectorBounce == nullptr) {
    cache.sectorBounce = alignedBuffer(kBounceBytes);
    if (cache.sectorBounce == nullptr) {
      return readAsAsked(drive, offset, buffer, count, countRead);
    }
  }
  return readWholeSectors(drive, offset, static_cast<uint8_t*>(buffer), count, countRead, unit,
                          cache.sectorBounce);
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
    victim->bytes = alignedBuffer(kWindowSize);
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

bool streamHolds(uint64_t offset, DWORD count) {
  const Stream& stream = cache.stream;
  return stream.valid != 0 && offset >= stream.base && offset - stream.base <= stream.valid &&
         count <= stream.valid - (offset - stream.base);
}

// The stream window read so that it holds [offset, offset + count): from
// the 4 KiB boundary at or before `offset` up to the expected limit, 64 KiB
// at least and 1 MiB at most; behind a larger read that failed, until its end, one window of
// 64 KiB. False when the read fails or comes up short of the bytes asked
// for; `*larger` then tells whether more than one window of 64 KiB was
// asked.
bool readStream(uint64_t offset, DWORD count, bool* larger) {
  Stream& stream = cache.stream;
  uint64_t base = offset & ~(kWindowSize - 1);
  uint64_t size = kWindowSize;
  if (offset >= cache.failedUntil) {
    base = offset & ~(kStreamAlignment - 1);
    uint64_t wanted = cache.expectedLimit - base;
    wanted = (wanted + kStreamAlignment - 1) & ~(kStreamAlignment - 1);
    size = wanted < kStreamLargest ? wanted : kStreamLargest;
    size = size > kWindowSize ? size : kWindowSize;
  }
  uint64_t needed = (offset - base + count + kStreamAlignment - 1) & ~(kStreamAlignment - 1);
  if (needed > size) {
    size = needed < kStreamLargest ? needed : kStreamLargest;
  }
  *larger = size > kWindowSize;
  if (offset - base + count > size) {
    return false;
  }
  if (stream.bytes == nullptr) {
    stream.bytes = alignedBuffer(kStreamLargest);
    if (stream.bytes == nullptr) {
      return false;
    }
  }
  DWORD got = 0;
  stream.valid = 0;
  if (!readExactly(cache.drive, base, stream.bytes, static_cast<DWORD>(size), &got)) {
    if (*larger) {
      cache.failedUntil = base + size;
    }
    return false;
  }
  stream.base = base;
  stream.valid = got;
  // Read on in turn, the stream goes on being read ahead up to where the
  // scan reads to; after a step forward over bytes it has not read, it is
  // not, until the reads go on in turn again.
  bool inTurn = cache.streamEnd != 0 && base <= cache.streamEnd && base + got > cache.streamEnd;
  cache.streamEnd = base + got;
  if (cache.readAhead) {
    readDriveAhead(cache.drive, base + got, inTurn && got == size ? cache.expectedLimit : 0);
  }
  return streamHolds(offset, count);
}

}  // namespace

void cacheDriveReads(HANDLE drive) {
  for (Window& window : cache.windows) {
    window.valid = 0;
  }
  cache.stream.valid = 0;
  cache.expectedLimit = 0;
  cache.failedUntil = 0;
  cache.streamEnd = 0;
  if (cache.drive != nullptr) {
    stopReadingAhead(cache.drive);
  }
  cache.readAhead = false;
  cache.drive = drive;
  cache.position = 0;
  // Sectors of 1 to 4 KiB: every read the cache makes is widened to them
  // where it does not fit them already (windows, the stream and the reads
  // around a view lie on 4 KiB boundaries).
  DWORD unit = drive != nullptr ? driveSectorBytes(drive) : 0;
  bool wider = unit > kSectorSize && unit <= kStreamAlignment && (unit & (unit - 1)) == 0;
  cache.sectorBytes = wider ? unit : 0;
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
  if (streamHolds(offset, count)) {
    memcpy(buffer, cache.stream.bytes + (offset - cache.stream.base), count);
    *countRead = count;
    cache.position = offset + count;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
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

BOOL readDriveOnce(HANDLE drive, uint64_t offset, void* buffer, DWORD count, DWORD* countRead) {
  if (!isCached(drive)) {
    return readExactly(drive, offset, buffer, count, countRead);
  }
  const uint8_t* held = nullptr;
  if (streamHolds(offset, count)) {
    held = cache.stream.bytes + (offset - cache.stream.base);
  } else {
    uint64_t base = offset & ~(kWindowSize - 1);
    for (Window& window : cache.windows) {
      if (window.valid != 0 && window.base == base && offset - base + count <= window.valid) {
        window.lastUse = ++cache.uses;
        held = window.bytes + (offset - base);
        break;
      }
    }
  }
  if (held != nullptr) {
    memcpy(buffer, held, count);
    *countRead = count;
    cache.position = offset + count;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  // A drive reads whole sectors: bytes that don't begin and end on a 4 KiB
  // boundary are read with the boundaries around them, into a buffer of
  // their own.
  uint64_t first = offset & ~(kStreamAlignment - 1);
  uint64_t end = (offset + count + kStreamAlignment - 1) & ~(kStreamAlignment - 1);
  if ((first == offset && end == offset + count) || end - first > kBounceBytes) {
    BOOL done = readExactly(drive, offset, buffer, count, countRead);
    cache.position = offset + *countRead;
    return done;
  }
  if (cache.bounce == nullptr) {
    cache.bounce = alignedBuffer(kBounceBytes);
    if (cache.bounce == nullptr) {
      BOOL done = readExactly(drive, offset, buffer, count, countRead);
      cache.position = offset + *countRead;
      return done;
    }
  }
  // One read: the span fits the buffer.
  BOOL done = readWholeSectors(drive, offset, static_cast<uint8_t*>(buffer), count, countRead,
                               kStreamAlignment, cache.bounce);
  cache.position = offset + *countRead;
  return done;
}

const uint8_t* viewDrive(HANDLE drive, uint64_t offset, DWORD count, DWORD* available) {
  if (!isCached(drive) || offset >= (uint64_t{1} << 62)) {
    return nullptr;
  }
  // Views the scan has not announced take the windows.
  bool larger = offset >= cache.expectedLimit;
  if (streamHolds(offset, count) || (!larger && readStream(offset, count, &larger))) {
    const Stream& stream = cache.stream;
    *available = stream.valid - static_cast<DWORD>(offset - stream.base);
    cache.position = offset + count;
    return stream.bytes + (offset - stream.base);
  }
  // Where more than 64 KiB can't be read, one window of 64 KiB may still
  // be; a window that has failed already is not asked for again.
  Window* window = larger ? windowFor(offset, count) : nullptr;
  if (window == nullptr) {
    return nullptr;
  }
  window->lastUse = ++cache.uses;
  *available = window->valid - static_cast<DWORD>(offset - window->base);
  cache.position = offset + count;
  return window->bytes + (offset - window->base);
}

void expectDriveReads(HANDLE drive, uint64_t limit) {
  if (isCached(drive)) {
    cache.expectedLimit = limit;
  }
}

void readViewsAhead(HANDLE drive, bool on) {
  if (!isCached(drive)) {
    return;
  }
  cache.readAhead = on;
  if (!on) {
    stopReadingAhead(drive);
  }
}

DriveReadCounts driveReadCounts() { return counts; }
