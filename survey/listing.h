// The drive survey: every drive that opens, its partitions and their NTFS
// parameters, in the columns a recovery run takes as its arguments.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Prints the banner, the header and every drive from 0 to 255 that opens.
// Returns 2, the exit code of a listing.
int listDrives();

// Prints the rows of one open drive. A drive whose sector 0 is itself an
// NTFS boot sector (a volume without a partition table) is one partition
// from sector 0 on; any other drive is listed from its master boot record.
// Prints nothing when sector 0 cannot be read.
void listDrive(HANDLE drive);

// Prints the rows of the partitions that the table at absolute `tableSector`
// and the extended partitions it leads to describe. The table is read as a
// master boot record: its entries count from `tableSector`, and the extended
// boot records behind it follow the chain rule of listing.cpp. Every table
// is listed at most once, and at most kMaxPartitionTables tables in all.
void listPartitionTable(HANDLE drive, uint64_t tableSector);

// Completes a partition's row from its boot sector at absolute
// `firstSector`: the sectors per cluster and the MFT offset when it is
// NTFS, then the line break. Prints nothing when it cannot be read.
void probeBootSector(HANDLE drive, uint64_t firstSector);

// The most partition tables (the master boot record and every extended boot
// record) listed for one drive.
constexpr uint32_t kMaxPartitionTables = 256;
