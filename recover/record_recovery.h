// Re-creation of the directory or file one MFT record describes.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct Partition;

// Re-creates the record at absolute `sector` under the output tree, its
// parent chain first, and prints its part of the output line (no line
// break). Returns 1 to go on, 0 to stop the scan with the reason in the
// last-error value.
int recoverRecord(Partition& partition, uint64_t sector, HANDLE drive);
