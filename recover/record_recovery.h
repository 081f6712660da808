// Re-creation of the directory or file one MFT record describes.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct Partition;
struct LiveClusters;
struct OutputTree;

// Re-creates the record at absolute `sector` in the output tree, its parent
// chain first, and prints its part of the output line (no line break).
// Returns 1 to go on, 0 to stop the scan with the reason in the last-error
// value.
int recoverRecord(Partition& partition, uint64_t sector, HANDLE drive, OutputTree& tree);

// Re-creates a record that is not in use (any other is passed over) under
// [deleted] in the output root of `tree` (a tree of its own, beside the live
// one): its parents by number and sequence, live or deleted, under
// [deleted]/[lost] where they can't be told; its content only where its
// clusters don't belong to the live tree (`live`); nothing added to the
// skipped ranges. Prints its whole line, "[deleted]" and its pieces and a
// line feed, and nothing for a record passed over. Returns 1 to go on, 0 to
// stop with the reason in the last-error value.
int recoverDeletedRecord(Partition& partition, uint64_t sector, HANDLE drive, LiveClusters& live,
                         OutputTree& tree);
