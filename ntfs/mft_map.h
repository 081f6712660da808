// Where MFT records lie on the drive.
//
// The MFT is a file like any other and grows in extents. Record n lies at
// byte n x 1024 of that file. When the MFT's own run list is known (from
// record 0, or from the first "$MFT" record the scan meets), a record number
// is placed through it; otherwise, and for a number beyond every known
// extent, the MFT is taken as one stretch from the partition's MFT offset.
#pragma once

#include <cstdint>

struct Partition;
struct MftRecord;

// One extent of the MFT: `clusters` clusters from virtual cluster
// `firstVcn` of the MFT on, stored from logical cluster `lcn` of the
// partition.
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
// arithmetic (sums wrap modulo 2^64, they never trap).
uint64_t recordSector(const Partition& partition, uint64_t recordNumber);

// Takes the run list of the loaded record's unnamed non-resident $DATA as the
// partition's MFT map. Returns false, leaving the map as it was, when the
// record has no usable run list or memory runs out.
bool takeMftMap(Partition& partition, const MftRecord& mftRecord);

// Frees the map's storage; the map is unknown again.
void releaseMftMap(MftMap& map);
