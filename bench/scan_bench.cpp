// Times one scan of a drive with a chosen number of stored ranges: the cost
// of the skip test at any size. The MFT's map is taken as known, so the
// scan is one pass.
//
//   scan_bench IMAGE END_SECTOR STORED_RANGES [INSIDE [scattered]]
//
// INSIDE of the ranges (none when not given) lie in the scanned area, one
// sector each and spread evenly over it, so the scan meets and steps over
// every one; the rest lie beyond its end, stored in ascending order or, with
// "scattered", in an order that jumps all over them, as the runs of files
// on an aged volume come.
// The image is drive 0; the scan runs from sector 0 to END_SECTOR into a
// scratch directory. On standard error it prints what storing the ranges
// took (time, and the growth of the peak resident memory a range), then as
// its last line the seconds the scan took.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "recover/partition.h"
#include "recover/scan.h"

namespace {

// The peak resident memory of the process so far, in bytes.
uint64_t peakResident() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  bool scattered = argc == 6 && strcmp(argv[5], "scattered") == 0;
  if ((argc < 4 || argc > 6) || (argc == 6 && !scattered)) {
    fprintf(stderr, "usage: scan_bench IMAGE END_SECTOR STORED_RANGES [INSIDE [scattered]]\n");
    return 2;
  }
  setenv("TAZZLE_DRIVES", argv[1], 1);
  uint64_t end = strtoull(argv[2], nullptr, 10);
  uint64_t ranges = strtoull(argv[3], nullptr, 10);
  uint64_t inside = argc == 5 ? strtoull(argv[4], nullptr, 10) : 0;
  if (inside > ranges || inside > end / 2) {
    fprintf(stderr, "scan_bench: at most STORED_RANGES and END_SECTOR / 2 ranges inside\n");
    return 2;
  }
  char scratch[] = "/tmp/tazzle-bench-XXXXXX";
  OutputDirectory* output = nullptr;
  if (mkdtemp(scratch) == nullptr || (output = openOutputRoot(scratch)) == nullptr) {
    perror("scratch directory");
    return 2;
  }
  Partition* partition = createPartition();
  partition->firstSector = 0;
  partition->endSector = static_cast<uint32_t>(end);
  partition->clusterSectors = 8;
  partition->mftOffset = 16;
  // The MFT's map known, its one extent beyond the scanned sectors: the scan
  // is the one pass over the range, without a first pass.
  partition->mftMap.extents = static_cast<MftExtent*>(malloc(sizeof(MftExtent)));
  partition->mftMap.extents[0] = MftExtent{0, end / 8 + 1, 1};
  partition->mftMap.count = 1;
  // Ranges inside, then beyond the scanned sectors, spread so none merges
  // with another. A prime step far larger than any count visits every
  // range beyond once, all over the place.
  uint64_t peakBefore = peakResident();
  auto storing = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < inside; ++i) {
    uint64_t first = 1 + i * (end / inside);
    addSkipRange(*partition, first, first + 1);
  }
  uint64_t beyond = ranges - inside;
  for (uint64_t i = 0; i < beyond; ++i) {
    uint64_t at = scattered ? (i * 2654435761u) % beyond : i;
    uint64_t first = end + 16 + at * 16;
    addSkipRange(*partition, first, first + 8);
  }
  double stored = std::chrono::duration<double>(std::chrono::steady_clock::now() - storing).count();
  uint64_t growth = peakResident() - peakBefore;
  fprintf(stderr,
          "stored %llu ranges in %.3f s, %.1f bytes a range (peak resident growth %.1f MiB)\n",
          static_cast<unsigned long long>(ranges), stored,
          ranges == 0 ? 0.0 : static_cast<double>(growth) / static_cast<double>(ranges),
          static_cast<double>(growth) / (1024.0 * 1024.0));
  HANDLE drive = openDrive(0);
  if (drive == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  cacheDriveReads(drive);
  auto start = std::chrono::steady_clock::now();
  int result = scanPartition(*partition, drive, output);
  closeOutputDirectory(output);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fflush(stdout);
  fprintf(stderr, "%.3f\n", seconds);
  std::string cleanup = std::string("rm -rf ") + scratch;
  if (system(cleanup.c_str()) != 0) {
    return 2;
  }
  return result == 1 ? 0 : 1;
}
