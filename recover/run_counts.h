// What one recovery run has done so far: the figures of its summary, and
// the damage met in the file being copied.
#pragma once

#include <cstdint>

struct RunCounts {
  uint64_t sectorsScanned;    // sectors read and tested for "FILE"
  uint64_t sectorsStepped;    // sectors stepped over: content already copied, the MFT scanned first
  uint64_t records;           // sectors that began with "FILE"
  uint64_t files;             // files re-created whole
  uint64_t directories;       // directories made
  uint64_t damagedFiles;      // files kept with unreadable sectors or damaged units
  uint64_t givenUp;           // entries given up: a file left as far as it got
  uint64_t fileUnreadable;    // of the file being copied: sectors written as zeros
  uint64_t fileDamagedUnits;  // of the file being copied: compression units written as zeros
  uint64_t fileDamagedChunks;  // of the file being copied: WOF chunks written as zeros
  uint64_t fileMissingSector;  // of the file being copied: 1 + the sector past the drive's end
                               // that gave it up; 0 when none did
};

// The one run's counts, all zero at the start.
RunCounts& runCounts();
