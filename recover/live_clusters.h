// The clusters that belong to the live tree, against which the runs of a
// deleted file are checked before any of them is copied: what the volume's
// $Bitmap shows as allocated, and every run of content the live files
// claimed (the partition's skipped ranges) and the sectors known to hold
// the MFT's records, which alone tell where $Bitmap is gone or can't be
// read.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"

struct Partition;
struct RunReader;
struct VolumeBitmap;

struct LiveClusters {
  Partition& partition;
  VolumeBitmap* bitmap;  // null when $Bitmap can't be had; not owned
  HANDLE drive;
};

// True when cluster `lcn` belongs to the live tree; `*same` is how many
// clusters from `lcn` on (at least 1, at most `count`) share the answer.
bool clusterIsLive(LiveClusters& live, uint64_t lcn, uint64_t count, uint64_t* same);

// A reader over the stream that `runs` walks (all its extents), with every
// cluster that belongs to the live tree turned into a hole; for a
// compressed stream (`unitClusters` > 1, the clusters of a compression
// unit) the whole unit that holds one, since a unit is only whole with all
// its clusters. Only the stream's first `neededClusters` virtual clusters
// are checked: the copy reads no further. `*reused` is set when anything was
// turned into a hole. Null when memory runs out. The stream's runs after a
// run the decoder refuses are not taken, as the copy would not take them.
std::unique_ptr<RunReader> freeRunsOnly(RunReader& runs, LiveClusters& live, uint64_t unitClusters,
                                        uint64_t neededClusters, bool* reused);
