// What the fuzz targets share: an in-memory drive, a quiet standard output,
// a partition and record buffers made from the input, and a check that
// stops the process when a property of the code under test fails.
//
// The drive is a memfd named to the platform layer as drive 0 through
// TAZZLE_DRIVES=/proc/self/fd/N, so the targets open it exactly as tazzle
// opens a disk: openDrive(0).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ntfs/shared_block.h"
#include "platform/platform.h"
#include "recover/partition.h"

// Ends the process so that the fuzzer records the input: a property that
// must hold for every input did not.
#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                      \
    }                                                                               \
  } while (0)

// Sends standard output to /dev/null, once: the code under test prints its
// log there, and a fuzzer runs it millions of times. With TAZZLE_FUZZ_LOG
// set the log stays, to look at what a saved input does.
inline void quietStandardOutput() {
  static bool done = getenv("TAZZLE_FUZZ_LOG") != nullptr;
  if (!done) {
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
    done = true;
  }
}

// The memfd behind drive 0, made once per process.
inline int memoryDriveFd() {
  static int fd = -1;
  if (fd < 0) {
    fd = memfd_create("tazzle-fuzz-drive", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    setenv("TAZZLE_DRIVES", path.c_str(), 1);
  }
  return fd;
}

// Makes `bytes` the whole content of drive 0 and opens it for reading the
// way tazzle opens a drive. INVALID_HANDLE_VALUE only when the platform
// layer refuses, which the caller treats as a failed check.
inline HANDLE openMemoryDrive(const uint8_t* bytes, size_t size) {
  int fd = memoryDriveFd();
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  size_t done = 0;
  while (done < size) {
    ssize_t put = pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
    FUZZ_CHECK(put > 0);
    done += static_cast<size_t>(put);
  }
  return openDrive(0);
}

// A partition of the run, released with destroyPartition.
inline Partition* makePartition(uint64_t firstSector, uint64_t endSector, uint64_t mftOffset,
                                uint32_t clusterSectors) {
  Partition* partition = createPartition();
  FUZZ_CHECK(partition != nullptr);
  partition->firstSector = firstSector;
  partition->endSector = endSector;
  partition->mftOffset = mftOffset;
  partition->clusterSectors = clusterSectors;
  return partition;
}

// A shared block holding exactly `size` bytes of the input, so that the
// address sanitizer sees every access beyond them. The caller drops it with
// blockRelease, or hands it to a SectorBuffer that does.
inline uint8_t* blockOf(const uint8_t* bytes, size_t size) {
  uint8_t* block = blockAlloc(static_cast<uint32_t>(size));
  FUZZ_CHECK(block != nullptr);
  for (size_t i = 0; i < size; ++i) {
    block[i] = bytes[i];
  }
  return block;
}
