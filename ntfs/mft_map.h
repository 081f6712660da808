// Where MFT records lie on the drive.
//
// The MFT is a file like any other and grows in extents. Record n lies at
// byte n x 1024 of that file. When the MFT's own run list is known (from
// record 0, or from the first "$MFT" record the scan meets), a record number
// is placed through it; otherwise, and for a number beyond every known
// extent, the MFT is taken as one stretch from the volume's MFT offset.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct Volume;
struct MftRecord;

// One extent of the MFT: `clusters` clusters from virtual cluster
// `firstVcn` of the MFT on, stored from logical cluster `lcn` of the
// volume.
struct MftExtent {
  uint64_t firstVcn;
  uint64_t lcn;
  uint64_t clusters;
};

struct MftMap {
  MftExtent* extents;  // heap storage, in the order of the run list; null when unknown
  uint32_t count;
};

// The absolute sector of MFT record `recordNumber`, in unsigned 64-bit
// arithmetic (sums wrap modulo 2^64, they never trap): byte n x 1024 of the
// MFT placed through the extent that holds it, or firstSector + mftOffset +
// 2n when no extent does or no map is known.
uint64_t recordSector(const Volume& volume, uint64_t recordNumber);

// The sector the known map gives record `recordNumber`; false, without the
// formula's guess, when no extent of a known map covers it.
bool mappedRecordSector(const Volume& volume, uint64_t recordNumber, uint64_t& sector);

// Takes the run list of the loaded record's unnamed non-resident $DATA (in
// the record itself) as the volume's MFT map; sparse runs and runs of no
// clusters are no extents. True with the last-error value 0. False, the map
// as it was, when the record has no such $DATA or its run list no extent
// (ERROR_NTFS_INVALID) or memory runs out (ERROR_NOT_ENOUGH_MEMORY).
bool takeMftMap(Volume& volume, const MftRecord& mftRecord);

// Loads record 0 from firstSector + mftOffset and, when the name the record
// recovery would choose for it is "$MFT", takes its map. True with the
// last-error value 0; false, the map as it was, with loadRecord's code, with
// ERROR_NTFS_INVALID for a record of another name, or with takeMftMap's.
bool loadMftMap(Volume& volume, HANDLE drive);

// Frees the map's storage; the map is unknown again.
void releaseMftMap(MftMap& map);
