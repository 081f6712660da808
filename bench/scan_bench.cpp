// Times one scan of a drive with a chosen number of stored ranges: the cost
// of the skip test at any size. The MFT's map is taken as known, so the
// scan is one pass.
//
//   scan_bench IMAGE END_SECTOR STORED_RANGES [INSIDE]
//
// INSIDE of the ranges (none when not given) lie in the scanned area, one
// sector each and spread evenly over it, so the scan meets and steps over
// every one; the rest lie beyond its end.
// The image is drive 0; the scan runs from sector 0 to END_SECTOR into a
// scratch directory and prints the seconds it took on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "recover/partition.h"
#include "recover/scan.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: scan_bench IMAGE END_SECTOR STORED_RANGES [INSIDE]\n");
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
  // with another.
  for (uint64_t i = 0; i < inside; ++i) {
    uint64_t first = 1 + i * (end / inside);
    addSkipRange(*partition, first, first + 1);
  }
  for (uint64_t i = 0; i < ranges - inside; ++i) {
    uint64_t first = end + 16 + i * 16;
    addSkipRange(*partition, first, first + 8);
  }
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
