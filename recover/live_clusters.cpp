#include "recover/live_clusters.h"

#include <new>
#include <vector>

#include "ntfs/run_list.h"
#include "ntfs/shared_block.h"
#include "ntfs/volume_bitmap.h"
#include "recover/partition.h"
#include "recover/skip_index.h"

namespace {

// One run of the filtered stream: `clusters` from `lcn`, or a hole.
struct PlainRun {
  uint64_t vcn;
  uint64_t clusters;
  uint64_t lcn;
  bool hole;
};

// True when the live files' runs cover a sector of cluster `lcn`; `*same` as
// for clusterIsLive.
bool claimedByLiveRun(const Partition& partition, uint64_t lcn, uint64_t count, uint64_t* same) {
  uint64_t sectors = partition.clusterSectors;
  uint64_t first = clusterSector(partition, lcn);
  uint64_t limit = first + sectors >= first ? first + sectors : UINT64_MAX;
  *same = 1;
  // The MFT's own records, which no run of content claims, are the MFT's.
  if (partition.mftSectors != nullptr && coversAny(*partition.mftSectors, first, limit)) {
    return true;
  }
  if (partition.skipIndex == nullptr) {
    // Memory ran out for the index once: the list itself, cluster by cluster.
    for (uint32_t i = 0; i < partition.skippedCount; ++i) {
      const SectorRange& range = skippedRange(partition, i);
      if (range.first < limit && first < range.limit) {
        return true;
      }
    }
    return false;
  }
  const SkipIndex& index = *partition.skipIndex;
  uint64_t clusters = 1;
  bool covered = coversAny(index, first, limit);
  if (covered) {
    // Every cluster up to the one that holds the first sector not covered.
    uint64_t uncovered = firstUncovered(index, first);
    clusters = uncovered > first ? (uncovered - first - 1) / sectors + 1 : 1;
  } else {
    uint64_t next = nextCovered(index, first);
    clusters = next == UINT64_MAX ? UINT64_MAX : (next - first) / sectors;
  }
  clusters = clusters > 1 ? clusters : 1;
  *same = clusters < count ? clusters : count;
  return covered;
}

// The number of bytes that hold `value` as a signed little-endian field.
uint32_t signedBytes(int64_t value) {
  uint32_t bytes = 1;
  while (bytes < 8) {
    int64_t low = -(static_cast<int64_t>(1) << (8 * bytes - 1));
    int64_t high = (static_cast<int64_t>(1) << (8 * bytes - 1)) - 1;
    if (value >= low && value <= high) {
      break;
    }
    ++bytes;
  }
  return bytes;
}

uint32_t unsignedBytes(uint64_t value) {
  uint32_t bytes = 1;
  while (bytes < 8 && (value >> (8 * bytes)) != 0) {
    ++bytes;
  }
  return bytes;
}

void putField(std::vector<uint8_t>& out, uint64_t value, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

// The mapping pairs of `runs`, ended by a 0. A run whose cluster equals the
// one before (a step of 0, which would read as a hole) becomes a hole.
void encodeRuns(const std::vector<PlainRun>& runs, std::vector<uint8_t>& out) {
  uint64_t previous = 0;
  for (const PlainRun& run : runs) {
    if (run.clusters == 0) {
      continue;
    }
    uint32_t lengthBytes = unsignedBytes(run.clusters);
    int64_t delta = static_cast<int64_t>(run.lcn - previous);
    if (run.hole || delta == 0) {
      out.push_back(static_cast<uint8_t>(lengthBytes));
      putField(out, run.clusters, lengthBytes);
      continue;
    }
    uint32_t offsetBytes = signedBytes(delta);
    out.push_back(static_cast<uint8_t>(offsetBytes << 4 | lengthBytes));
    putField(out, run.clusters, lengthBytes);
    putField(out, static_cast<uint64_t>(delta), offsetBytes);
    previous = run.lcn;
  }
  out.push_back(0);
}

void append(std::vector<PlainRun>& runs, uint64_t vcn, uint64_t clusters, uint64_t lcn, bool hole) {
  if (!runs.empty() && runs.back().hole && hole && runs.back().vcn + runs.back().clusters == vcn) {
    runs.back().clusters += clusters;
    return;
  }
  runs.push_back(PlainRun{vcn, clusters, lcn, hole});
}

}  // namespace

bool clusterIsLive(LiveClusters& live, uint64_t lcn, uint64_t count, uint64_t* same) {
  count = count == 0 ? 1 : count;
  uint64_t byRuns = 1;
  bool claimed = claimedByLiveRun(live.partition, lcn, count, &byRuns);
  uint64_t byBitmap = count;
  bool allocated = live.bitmap != nullptr && clusterState(*live.bitmap, lcn, count, live.drive,
                                                          &byBitmap) == ClusterState::Allocated;
  // Live as far as one that says so goes; free as far as both agree.
  if (claimed && allocated) {
    *same = byRuns > byBitmap ? byRuns : byBitmap;
  } else if (claimed || allocated) {
    *same = claimed ? byRuns : byBitmap;
  } else {
    *same = byRuns < byBitmap ? byRuns : byBitmap;
  }
  return claimed || allocated;
}

std::unique_ptr<RunReader> freeRunsOnly(RunReader& runs, LiveClusters& live, uint64_t unitClusters,
                                        uint64_t neededClusters, bool* reused) {
  unitClusters = unitClusters == 0 ? 1 : unitClusters;
  if (neededClusters % unitClusters != 0) {
    neededClusters += unitClusters - neededClusters % unitClusters;
  }
  std::vector<PlainRun> original;
  uint64_t vcn = 0;
  for (bool more = runs.firstRun(); more; more = runs.nextRun()) {
    original.push_back(PlainRun{vcn, runs.runLength, runs.lcn, runs.sparse});
    if (runs.runLength > UINT64_MAX - vcn) {
      break;
    }
    vcn += runs.runLength;
  }
  // The units (virtual clusters) that hold a live cluster, ascending.
  std::vector<PlainRun> holes;
  for (const PlainRun& run : original) {
    if (run.hole || run.vcn >= neededClusters) {
      continue;
    }
    uint64_t checked =
        neededClusters - run.vcn < run.clusters ? neededClusters - run.vcn : run.clusters;
    uint64_t done = 0;
    while (done < checked) {
      uint64_t same = 1;
      bool isLive = clusterIsLive(live, run.lcn + done, checked - done, &same);
      if (isLive) {
        uint64_t first = run.vcn + done;
        uint64_t limit = first + same;
        first -= first % unitClusters;
        if (limit % unitClusters != 0) {
          limit += unitClusters - limit % unitClusters;
        }
        if (!holes.empty() && holes.back().vcn + holes.back().clusters >= first) {
          uint64_t end = holes.back().vcn + holes.back().clusters;
          holes.back().clusters = (limit > end ? limit : end) - holes.back().vcn;
        } else {
          holes.push_back(PlainRun{first, limit - first, 0, true});
        }
      }
      done += same;
    }
  }
  *reused = !holes.empty();
  std::vector<PlainRun> filtered;
  size_t hole = 0;
  for (const PlainRun& run : original) {
    uint64_t at = run.vcn;
    uint64_t end = run.vcn + run.clusters;
    while (at < end) {
      while (hole < holes.size() && holes[hole].vcn + holes[hole].clusters <= at) {
        ++hole;
      }
      uint64_t piece = end - at;
      bool inHole = false;
      if (hole < holes.size()) {
        if (holes[hole].vcn <= at) {
          inHole = true;
          uint64_t holeEnd = holes[hole].vcn + holes[hole].clusters;
          piece = holeEnd - at < piece ? holeEnd - at : piece;
        } else if (holes[hole].vcn - at < piece) {
          piece = holes[hole].vcn - at;
        }
      }
      append(filtered, at, piece, run.lcn + (at - run.vcn), run.hole || inHole);
      at += piece;
    }
  }
  std::vector<uint8_t> bytes;
  encodeRuns(filtered, bytes);
  uint8_t* block = blockAlloc(static_cast<uint32_t>(bytes.size()));
  if (block == nullptr) {
    return nullptr;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    block[i] = bytes[i];
  }
  std::unique_ptr<RunReader> reader(new (std::nothrow)
                                        RunReader(block, static_cast<uint32_t>(bytes.size()), 0));
  blockRelease(block);  // the reader holds its own reference
  return reader;
}
