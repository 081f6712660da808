// The drive survey: every drive that opens, its partitions and their NTFS
// parameters, in the columns a recovery run takes as its arguments.
#pragma once

#include <cstdint>

#include "ntfs/byte_view.h"
#include "platform/platform.h"
#include "survey/drive_sectors.h"

// Prints the banner, the header and every drive from 0 to 255 that opens,
// each with its sector size when that is not 512 bytes. Every number of the
// listing counts in the drive's own sectors. Returns 2, the exit code of a
// listing.
int listDrives();

// Prints the rows of one open drive. A drive whose sector 0 is itself an
// NTFS boot sector (a volume without a partition table) is one partition
// from sector 0 on; any other drive is listed from its master boot record,
// and a protective entry (type 0xEE) there from the GUID partition table.
// Prints nothing when sector 0 cannot be read. listDrive finds the size of
// the drive's sectors first (findSectorBytes).
void listDrive(HANDLE drive);
void listDisk(const Disk& disk);

// Prints the rows of the partitions that the table at absolute `tableSector`
// and the extended partitions it leads to describe. The table is read as a
// master boot record: its entries count from `tableSector`, and the extended
// boot records behind it follow the chain rule of listing.cpp. Every table
// is listed at most once, and at most kMaxPartitionTables tables in all.
// When `tableSector` is 0, a protective entry (type 0xEE) prints in its
// place a row for each used entry of the drive's GUID partition table;
// elsewhere it is a partition like any other. Each row is completed by
// probeBootSector.
void listPartitionTable(HANDLE drive, uint64_t tableSector);

// Completes the row of the partition of `sectorCount` sectors from absolute
// `firstSector` on. Its boot sector gives the sectors per cluster and the MFT
// offset when it is NTFS; when it is not, or cannot be read, the backup boot
// sector in the partition's last sector gives them when that is NTFS. Then
// the line break. When neither is NTFS the row shows no more: it ends with
// the line break when the first sector was read, and stays open (nothing
// printed, not even the line break) when it could not be. True when the
// row was ended.
bool probeBootSector(const Disk& disk, uint64_t firstSector, uint64_t sectorCount);

// The numbers of an NTFS volume, in sectors of the drive.
struct NtfsGeometry {
  uint64_t clusterSectors;  // a cluster
  uint64_t mftOffset;       // from the volume's first sector to the MFT
  uint64_t volumeSectors;   // the whole volume, the backup boot sector included
};

// Reads the geometry of the NTFS boot sector `boot` for a drive of
// `sectorBytes`-byte sectors: its own bytes per sector (0x0B; the drive's
// when it names no size from 512 to 4096), its sectors per cluster (0x0D,
// a count up to 128 or, above 0x80, 2 to the power of 256 less the value:
// 0xF4 is 4096), the MFT's cluster (0x30) and the volume's sectors less one
// (0x28). False when it is no NTFS boot sector, when a cluster is more than
// 2 MiB or no whole number of the drive's sectors, or when a number places
// the MFT or the volume's end past 2^63 bytes.
bool readNtfsGeometry(ByteView boot, uint32_t sectorBytes, NtfsGeometry* geometry);

// The most partition tables (the master boot record and every extended boot
// record) listed for one drive.
constexpr uint32_t kMaxPartitionTables = 256;
