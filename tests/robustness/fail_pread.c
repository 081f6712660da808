/* A failing drive for tests, loaded with LD_PRELOAD: pread fails on chosen
 * sectors as a disk with bad sectors does.
 *
 *   TAZZLE_FAIL_SECTORS  sectors of 512 bytes, a comma-separated list of
 *                        numbers and ranges "first-last" (inclusive)
 *   TAZZLE_FAIL_ERRNO    the errno of a failed read; EIO when unset
 *
 * A read whose bytes touch any listed sector fails as a whole, with that
 * errno and nothing delivered; every other read goes to the system's pread.
 * The list is read once, when the library is loaded. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_RANGES 64
#define SECTOR_BYTES 512

struct SectorRange {
  uint64_t first;
  uint64_t last;
};

static struct SectorRange ranges[MAX_RANGES];
static int rangeCount;
static int failErrno = EIO;

typedef ssize_t (*PreadCall)(int, void*, size_t, off_t);

static void readSettings(void) __attribute__((constructor));

static void readSettings(void) {
  const char* list = getenv("TAZZLE_FAIL_SECTORS");
  const char* code = getenv("TAZZLE_FAIL_ERRNO");
  if (code != NULL && *code != 0) {
    failErrno = atoi(code);
  }
  while (list != NULL && *list != 0 && rangeCount < MAX_RANGES) {
    char* end;
    uint64_t first = strtoull(list, &end, 10);
    uint64_t last = first;
    if (end == list) {
      break;
    }
    if (*end == '-') {
      const char* next = end + 1;
      last = strtoull(next, &end, 10);
      if (end == next) {
        break;
      }
    }
    ranges[rangeCount].first = first;
    ranges[rangeCount].last = last;
    ++rangeCount;
    list = *end == ',' ? end + 1 : end;
    if (*end != ',') {
      break;
    }
  }
}

/* True when the bytes [offset, offset + count) touch a listed sector. */
static int touchesFailingSector(size_t count, off_t offset) {
  if (count == 0 || offset < 0) {
    return 0;
  }
  uint64_t firstSector = (uint64_t)offset / SECTOR_BYTES;
  uint64_t lastSector = ((uint64_t)offset + count - 1) / SECTOR_BYTES;
  for (int i = 0; i < rangeCount; ++i) {
    if (firstSector <= ranges[i].last && ranges[i].first <= lastSector) {
      return 1;
    }
  }
  return 0;
}

static ssize_t forward(const char* name, int fd, void* buffer, size_t count, off_t offset) {
  PreadCall next = (PreadCall)dlsym(RTLD_NEXT, name);
  if (next == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (touchesFailingSector(count, offset)) {
    errno = failErrno;
    return -1;
  }
  return forward("pread", fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  if (touchesFailingSector(count, offset)) {
    errno = failErrno;
    return -1;
  }
  return forward("pread64", fd, buffer, count, offset);
}
