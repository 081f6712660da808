// The summary that ends a recovery run, on standard error.
#pragma once

#include <cstdint>

struct Partition;

// Writes the run's figures (recover/run_counts.h) and the unreadable
// sectors of `partition` to standard error, with the time since
// `startMilliseconds` (monotonicMilliseconds):
//
//   tazzle: S sectors scanned, P stepped over, U unreadable, in H:MM:SS
//   tazzle: R records found: F files and D directories recovered, X files with damage, G entries
//   given up
void printSummary(const Partition& partition, uint64_t startMilliseconds);

// True when the run left nothing behind: every sector read, every record
// handled (no file kept with damage, none given up).
bool runWasWhole(const Partition& partition);
