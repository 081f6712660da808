// The sector scan: every sector of the partition's range that begins with
// "FILE" is taken for an MFT record and recovered.
#pragma once

#include "platform/platform.h"

struct Partition;

// Walks the sectors from firstSector up to (not including) endSector in
// ascending order, stepping over the skipped ranges, and hands every sector
// that begins with "FILE" to recoverRecord, which re-creates it below the
// open output directory `output`; ends and writes out each record's log
// line. Returns 1 when the scan reached its end, 0 when it stopped on a
// failure (the log that can't be written among them) with the reason in the
// last-error value.
int scanPartition(Partition& partition, HANDLE drive, OutputDirectory* output);
