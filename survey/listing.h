// The drive survey: every drive that opens, its partitions and their NTFS
// parameters, in the columns a recovery run takes as its arguments.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Prints the banner, the header and every drive from 0 to 255 that opens.
// Returns 2, the exit code of a listing.
int listDrives();

// Prints the rows of the partitions that the table at absolute `tableSector`
// and the extended partitions it leads to describe.
void listPartitionTable(HANDLE drive, uint64_t tableSector);

// Completes a partition's row from its boot sector at absolute
// `firstSector`: the sectors per cluster and the MFT offset when it is
// NTFS, then the line break. Prints nothing when it cannot be read.
void probeBootSector(HANDLE drive, uint64_t firstSector);
