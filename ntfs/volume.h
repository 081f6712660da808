// The NTFS volume under recovery: where it lies on the drive, its cluster
// size, and what is known of its MFT.
#pragma once

#include <cstdint>

#include "ntfs/mft_map.h"

struct RecordIndex;

// Zero in every field until the caller fills in the geometry; the MFT's map
// is learned from record 0 or its mirror, the record index made by a first
// pass when neither tells it.
struct Volume {
  uint32_t firstSector;      // absolute sector of the volume's first sector
  uint32_t endSector;        // the scan stops before this absolute sector
  uint32_t mftOffset;        // sectors from firstSector to the MFT
  uint8_t clusterSectors;    // sectors per cluster
  MftMap mftMap;             // the MFT's own extents, once known
  RecordIndex* recordIndex;  // the records found by a first pass; null when none was made
};

// The absolute sector at which logical cluster `lcn` of the volume begins,
// in unsigned 64-bit arithmetic (the sum wraps modulo 2^64, it never traps).
inline uint64_t clusterSector(const Volume& volume, uint64_t lcn) {
  return volume.firstSector + lcn * volume.clusterSectors;
}

// Frees the MFT map and the record places; the geometry stays.
void releaseVolume(Volume& volume);
