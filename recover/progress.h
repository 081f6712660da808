// The status line of a long scan, on standard error when it is a terminal
// and only then: logs, pipes and tests see nothing of it.
#pragma once

#include <cstdint>

struct ScanProgress {
  bool shown;            // standard error is a terminal
  uint64_t total;        // sectors of the range
  uint64_t done;         // sectors passed, read or stepped over
  uint64_t records;      // sectors that began with "FILE"
  uint64_t startTime;    // milliseconds
  uint64_t lastUpdate;   // milliseconds of the last line drawn
  uint32_t sinceCheck;   // sectors since the clock was last read
  bool drawn;            // a line is on the terminal
  int width;             // characters of the line drawn last
};

// Starts the status of a scan over `total` sectors.
void startProgress(ScanProgress& progress, uint64_t total);

// Counts `sectors` more as done; redraws the line a few times a second.
void advanceProgress(ScanProgress& progress, uint64_t sectors);

// Erases the line, if one is shown. The scan erases it before each record
// too, so that a log on the same terminal starts its lines clean; the next
// update draws it again below.
void endProgress(ScanProgress& progress);

// Files re-created so far in this run (shown on the status line).
uint64_t recoveredFileCount();
void countRecoveredFile();
