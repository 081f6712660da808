// tazzle itself, which then tells on standard error what it asked of the
// drive: the benchmark sets these bytes against the bytes of the range.
//
//   counted_tazzle ARGUMENTS...   (as tazzle's)
//
// The last line on standard error is "drive reads: READS BYTES".
#include <cstdio>

#include "front/command_line.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  int exitCode = runTazzle(argc, argv);
  fflush(stdout);
  DriveReadCounts counts = driveReadCounts();
  fprintf(stderr, "drive reads: %llu %llu\n", static_cast<unsigned long long>(counts.reads),
          static_cast<unsigned long long>(counts.bytes));
  return exitCode;
}
