/*
 * Prints the closing figures of a run to standard error and tells whether anything was lost. Both
 * functions read the shared counters behind runCounts and the partition's unreadable sectors, so
 * their answers are final only once the last record has been handled.
 */
#include "front/summary.h"

#include <cstdio>

#include "platform/platform.h"
#include "recover/bad_sectors.h"
#include "recover/partition.h"
#include "recover/run_counts.h"

namespace {

// A variadic call converts nothing to fit its format, so the cast makes each argument match %llu.
unsigned long long wide(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

void printSummary(const Partition& partition, uint64_t startMilliseconds) {
  const RunCounts& counts = runCounts();
  // The fraction is dropped: 3,725,900 ms gives 3,725 s, printed as 1:02:05.
  uint64_t seconds = (monotonicMilliseconds() - startMilliseconds) / 1000;
  fprintf(
      stderr,
      "tazzle: %llu sectors scanned, %llu stepped over, %llu unreadable, in %llu:%02llu:%02llu\n",
      wide(counts.sectorsScanned), wide(counts.sectorsStepped),
      wide(unreadableSectorCount(partition.badSectors)), wide(seconds / 3600),
      wide(seconds / 60 % 60), wide(seconds % 60));
  fprintf(stderr,
          "tazzle: %llu records found: %llu files and %llu directories recovered, %llu files with "
          "damage, %llu entries given up\n",
          wide(counts.records), wide(counts.files), wide(counts.directories),
          wide(counts.damagedFiles), wide(counts.givenUp));
  fflush(stderr);
}

bool runWasWhole(const Partition& partition) {
  const RunCounts& counts = runCounts();
  return unreadableSectorCount(partition.badSectors) == 0 && counts.damagedFiles == 0 &&
         counts.givenUp == 0;
}
