// The volume's allocation bitmap: the unnamed $DATA of $Bitmap (record 6),
// one bit per cluster of the volume, bit n of byte n / 8 set when cluster n
// is allocated.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct Volume;
struct VolumeBitmap;

// What the bitmap tells of a cluster.
enum class ClusterState {
  Free,
  Allocated,
  Unknown,  // beyond the bitmap, in a part of it that is not on the disk, or unreadable
};

// Finds record 6 through the volume's record places and takes the run list
// of its unnamed non-resident $DATA, when the record is in use and named
// "$Bitmap" in the root directory. Null, with nothing read beyond the
// record, when it is not (or memory runs out). Reads the bitmap's clusters
// only when asked.
VolumeBitmap* loadVolumeBitmap(Volume& volume, HANDLE drive);

// Does nothing for null.
void destroyVolumeBitmap(VolumeBitmap* bitmap);

// The state of cluster `lcn` and, in `*same`, how many clusters from `lcn`
// on (at least 1, at most `count`) share it. Reads one cluster of the bitmap
// from `drive` when the last one read does not hold the bit.
ClusterState clusterState(VolumeBitmap& bitmap, uint64_t lcn, uint64_t count, HANDLE drive,
                          uint64_t* same);
