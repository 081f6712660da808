// Where MFT records lie on the drive.
//
// The MFT is a file like any other and grows in extents. Record n lies at
// byte n x the record size of that file (1024 to 4096 bytes,
// recordBytesOf). When the MFT's own run list is known (from record 0, from
// its copy in $MFTMirr, or from a record 0 that a first pass found), a record
// number is placed through it; otherwise, and for a number beyond every
// known extent, the MFT is taken as one stretch from the volume's MFT offset.
//
// Record 0 is known by where it is and what it says, never by its name: the
// record at the MFT's offset that says it is record 0 (0x2C), or a record
// that says so and whose $DATA starts at its own sector.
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

// The absolute sector of MFT record `recordNumber`: byte n x the record size
// of the MFT placed through the extent that holds it, or firstSector +
// mftOffset + n x the record's sectors when no extent does or no map is
// known; kSectorLimit when that lies there or beyond.
uint64_t recordSector(const Volume& volume, uint64_t recordNumber);

// The sector the known map gives record `recordNumber`; false, without the
// formula's guess, when no extent of a known map covers it.
bool mappedRecordSector(const Volume& volume, uint64_t recordNumber, uint64_t& sector);

// Takes the runs of the loaded record's unnamed non-resident $DATA (in the
// record itself), and with `drive` those of its further extents that its
// attribute list names, as the volume's MFT map; sparse runs and runs of
// no clusters are no extents. True with the last-error value 0. False, the
// map as it was, when the record has no such $DATA or its run list no
// extent (ERROR_NTFS_INVALID) or memory runs out (ERROR_NOT_ENOUGH_MEMORY).
bool takeMftMap(Volume& volume, const MftRecord& mftRecord, HANDLE drive);

// Finds the MFT's map and takes it, trying in turn: the record at
// firstSector + mftOffset when it says it is record 0; the copy of record 0
// in $MFTMirr, whose first cluster record 1 (two sectors further on, saying
// it is record 1) names; and when the volume has a record index, every
// indexed record 0 whose $DATA starts at its own sector, then the mirror
// that the index's record 1 names. True with the last-error value 0; false,
// the map as it was, with the reason the record at the offset gave.
bool loadMftMap(Volume& volume, HANDLE drive);

// True when the loaded record is record 0 or a copy of it: its header says
// it is record 0, or, in the older layout without a number, it lies where
// record 0 lies. The recovery passes over it, whatever its name.
bool isRecordZero(const Volume& volume, const MftRecord& record);

// Frees the map's storage; the map is unknown again.
void releaseMftMap(MftMap& map);
