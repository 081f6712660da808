/* A failing drive for tests, loaded with LD_PRELOAD: pread fails on chosen
 * sectors as a disk with bad sectors does.
 *
 *   TAZZLE_FAIL_SECTORS  sectors of 512 bytes, a comma-separated list of
 *                        numbers and ranges "first-last" (inclusive)
 *   TAZZLE_FAIL_EVERY    N: every N-th sector fails too (N-1, 2N-1, ...)
 *   TAZZLE_FAIL_ERRNO    the errno of a failed read; EIO when unset
 *   TAZZLE_FAIL_FILE     a path: read, after an lseek, fails too when it
 *                        reads that file (Wine reads a drive that way),
 *                        and only reads of that file fail
 *   TAZZLE_SLOW_SECTORS  sectors, as TAZZLE_FAIL_SECTORS, that read slowly:
 *   TAZZLE_SLOW_MS       a read touching them waits this long, then reads
 *   TAZZLE_FAIL_WRITE    a file name: every write to a file of that name
 *                        (the last part of its path) fails with the errno
 *                        above, as on a disk that went bad under a file
 *   TAZZLE_SLOW_WRITE    the start of file names: a write to such a file
 *                        waits TAZZLE_SLOW_MS first, then writes
 *
 * A read whose bytes touch any listed sector fails as a whole, with that
 * errno and nothing delivered; every other read goes to the system's call.
 * The settings are read once, when the library is loaded. Built for the
 * program's own architecture: 64-bit for the Linux build, 32-bit for the
 * Windows build's Wine. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
static struct SectorRange slowRanges[MAX_RANGES];
static int slowCount;
static unsigned slowMilliseconds;
static uint64_t every;
static int failErrno = EIO;
static dev_t fileDevice;
static ino_t fileInode;
static int fileKnown;
static char failingWrite[256];
static char slowWrite[256];

typedef ssize_t (*PreadCall)(int, void*, size_t, off_t);
typedef ssize_t (*Pread64Call)(int, void*, size_t, off64_t);

static void readSettings(void) __attribute__((constructor));

/* Reads a list of numbers and ranges "first-last" into `into`; returns how
 * many it holds. */
static int readRanges(const char* list, struct SectorRange* into) {
  int count = 0;
  while (list != NULL && *list != 0 && count < MAX_RANGES) {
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
    into[count].first = first;
    into[count].last = last;
    ++count;
    if (*end != ',') {
      break;
    }
    list = end + 1;
  }
  return count;
}

static void readSettings(void) {
  const char* list = getenv("TAZZLE_FAIL_SECTORS");
  const char* slow = getenv("TAZZLE_SLOW_MS");
  if (slow != NULL && *slow != 0) {
    slowMilliseconds = (unsigned)strtoul(slow, NULL, 10);
  }
  slowCount = readRanges(getenv("TAZZLE_SLOW_SECTORS"), slowRanges);
  const char* code = getenv("TAZZLE_FAIL_ERRNO");
  const char* nth = getenv("TAZZLE_FAIL_EVERY");
  const char* file = getenv("TAZZLE_FAIL_FILE");
  struct stat info;
  if (code != NULL && *code != 0) {
    failErrno = atoi(code);
  }
  if (nth != NULL && *nth != 0) {
    every = strtoull(nth, NULL, 10);
  }
  if (file != NULL && *file != 0 && stat(file, &info) == 0) {
    fileDevice = info.st_dev;
    fileInode = info.st_ino;
    fileKnown = 1;
  }
  rangeCount = readRanges(list, ranges);
  const char* written = getenv("TAZZLE_FAIL_WRITE");
  if (written != NULL && strlen(written) < sizeof failingWrite) {
    strcpy(failingWrite, written);
  }
  const char* slowly = getenv("TAZZLE_SLOW_WRITE");
  if (slowly != NULL && strlen(slowly) < sizeof slowWrite) {
    strcpy(slowWrite, slowly);
  }
}

/* Whether `fd` is open on a file whose name (the last part of its path)
 * is `wanted`, or begins with it when `prefix`. */
static int namedSo(int fd, const char* wanted, int prefix) {
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) {
    return 0;
  }
  path[length] = 0;
  const char* name = strrchr(path, '/');
  name = name != NULL ? name + 1 : path;
  return prefix ? strncmp(name, wanted, strlen(wanted)) == 0 : strcmp(name, wanted) == 0;
}

ssize_t write(int fd, const void* buffer, size_t count) {
  if (failingWrite[0] != 0 && namedSo(fd, failingWrite, 0)) {
    errno = failErrno;
    return -1;
  }
  if (slowWrite[0] != 0 && namedSo(fd, slowWrite, 1)) {
    usleep(slowMilliseconds * 1000u);
  }
  return syscall(SYS_write, fd, buffer, count);
}

/* True when the bytes [offset, offset + count) touch a sector of `list`. */
static int touchesRanges(size_t count, uint64_t offset, const struct SectorRange* list, int length) {
  if (count == 0) {
    return 0;
  }
  uint64_t firstSector = offset / SECTOR_BYTES;
  uint64_t lastSector = (offset + count - 1) / SECTOR_BYTES;
  for (int i = 0; i < length; ++i) {
    if (firstSector <= list[i].last && list[i].first <= lastSector) {
      return 1;
    }
  }
  return 0;
}

/* A read that touches a slow sector takes its time first. */
static void waitIfSlow(size_t count, int64_t offset) {
  if (slowCount != 0 && offset >= 0 && touchesRanges(count, (uint64_t)offset, slowRanges, slowCount)) {
    usleep(slowMilliseconds * 1000u);
  }
}

/* True when the bytes [offset, offset + count) touch a listed sector. */
static int touchesFailingSector(size_t count, int64_t offset) {
  if (count == 0 || offset < 0) {
    return 0;
  }
  if (touchesRanges(count, (uint64_t)offset, ranges, rangeCount)) {
    return 1;
  }
  uint64_t firstSector = (uint64_t)offset / SECTOR_BYTES;
  uint64_t lastSector = ((uint64_t)offset + count - 1) / SECTOR_BYTES;
  if (every != 0) {
    /* The first sector at or after firstSector that fails. */
    uint64_t next = firstSector + (every - 1 - firstSector % every);
    if (next <= lastSector) {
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

static int isTheFile(int fd);

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (!fileKnown || isTheFile(fd)) {
    waitIfSlow(count, offset);
  }
  if ((!fileKnown || isTheFile(fd)) && touchesFailingSector(count, offset)) {
    errno = failErrno;
    return -1;
  }
  return forward("pread", fd, buffer, count, offset);
}

/* Whether `fd` is the file of TAZZLE_FAIL_FILE. */
static int isTheFile(int fd) {
  struct stat info;
  return fileKnown && fstat(fd, &info) == 0 && info.st_dev == fileDevice &&
         info.st_ino == fileInode;
}

ssize_t read(int fd, void* buffer, size_t count) {
  if (fileKnown && isTheFile(fd)) {
    int64_t here = lseek64(fd, 0, SEEK_CUR);
    waitIfSlow(count, here);
    if (here >= 0 && touchesFailingSector(count, here)) {
      errno = failErrno;
      return -1;
    }
  }
  /* Straight to the system: looking the next read up could read itself. */
  return syscall(SYS_read, fd, buffer, count);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  if (!fileKnown || isTheFile(fd)) {
    waitIfSlow(count, offset);
  }
  if ((!fileKnown || isTheFile(fd)) && touchesFailingSector(count, offset)) {
    errno = failErrno;
    return -1;
  }
  /* Its own type: on a 32-bit build the offset is wider than off_t. */
  Pread64Call next = (Pread64Call)dlsym(RTLD_NEXT, "pread64");
  if (next == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, buffer, count, offset);
}
