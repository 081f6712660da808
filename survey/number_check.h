// The check a recovery makes of its four numbers before the scan: the
// records within a few MiB of the MFT offset against the places the
// numbers give them, and their attributes against the cluster size.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Sectors looked at from the MFT offset on: 4 MiB, records 0 to 4095.
constexpr uint64_t kCheckSectors = 8192;

// What the records near the MFT offset show.
struct NumberCheck {
  bool startKnown;
  uint64_t start;
  bool clusterKnown;
  uint32_t clusterSectors;
  bool mftKnown;
  uint64_t mftOffset;  // from `start` when it is known, else from the start given
};

// Reads the sectors from start + mftOffset on (at most kCheckSectors, and
// not past `end`) and fills `check` with the numbers they show. Returns
// false when they disagree with those given: the MFT's first records lie
// elsewhere, the attributes' allocated sizes agree on another cluster
// size, or record 0's run puts the start elsewhere. Nothing found is no
// disagreement.
bool checkNumbers(HANDLE drive, uint64_t start, uint64_t end, uint32_t clusterSectors,
                  uint64_t mftOffset, NumberCheck* check);

// checkNumbers, and when the numbers disagree, a warning on standard error
// that names what the disk shows and the --find command for drive
// `driveNumber`. The numbers are the user's: the recovery goes on.
void warnOfWrongNumbers(HANDLE drive, uint32_t driveNumber, uint64_t start, uint64_t end,
                        uint32_t clusterSectors, uint64_t mftOffset);
