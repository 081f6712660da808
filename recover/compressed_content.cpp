#include "recover/compressed_content.h"

#include <cstring>

#include "ntfs/attribute.h"
#include "ntfs/error_codes.h"
#include "ntfs/lznt1.h"
#include "ntfs/run_list.h"
#include "ntfs/sector_buffer.h"
#include "recover/content.h"
#include "recover/partition.h"
#include "recover/run_control.h"
#include "recover/run_counts.h"

namespace {

// The unit being gathered: its clusters on the disk, copied one after the
// other into `stored` as the runs bring them, and its output.
struct UnitWalk {
  uint32_t clusters = 0;      // clusters of a whole unit
  uint32_t clusterBytes = 0;  // bytes of one cluster
  uint32_t seen = 0;          // clusters of the current unit met so far
  uint32_t allocated = 0;     // of them on the disk, in `stored`
  SectorBuffer stored;        // the unit's clusters on the disk
  SectorBuffer output;        // the unit's bytes of the stream
};

// Writes the first `length` bytes of `bytes`, as far as `remaining` goes,
// one cluster's worth per write.
bool writePieces(const uint8_t* bytes, uint64_t length, uint32_t piece, HANDLE file,
                 uint64_t& remaining) {
  uint64_t offset = 0;
  while (offset < length && remaining != 0) {
    uint64_t rest = length - offset < remaining ? length - offset : remaining;
    uint32_t chunk = rest < piece ? static_cast<uint32_t>(rest) : piece;
    DWORD written = 0;
    if (!WriteFile(file, bytes + offset, chunk, &written, nullptr)) {
      return false;
    }
    offset += chunk;
    remaining -= chunk;
  }
  return true;
}

// Writes the unit gathered so far and starts the next one.
ContentOutcome finishUnit(UnitWalk& walk, HANDLE file, uint64_t& remaining) {
  uint64_t length = static_cast<uint64_t>(walk.seen) * walk.clusterBytes;
  const uint8_t* bytes = walk.stored.data;
  if (walk.allocated == 0) {
    memset(walk.output.data, 0, walk.output.size);
    bytes = walk.output.data;
  } else if (walk.allocated < walk.seen) {
    ByteView chunks{walk.stored.data, walk.allocated * walk.clusterBytes};
    uint32_t produced = 0;
    if (!decompressLznt1(chunks, walk.output.data, walk.output.size, produced)) {
      // A unit that does not decompress costs that unit: zeros, counted.
      memset(walk.output.data, 0, walk.output.size);
      ++runCounts().fileDamagedUnits;
    }
    bytes = walk.output.data;
  }
  walk.seen = 0;
  walk.allocated = 0;
  if (!writePieces(bytes, length, walk.clusterBytes, file, remaining)) {
    return writeFailureOutcome();
  }
  return ContentOutcome::Done;
}

// Takes the clusters of the current run into the units, finishing each
// unit that fills up; stops taking once nothing remains to be written.
ContentOutcome walkRun(Partition& partition, const RunReader& run, UnitWalk& walk, HANDLE drive,
                       HANDLE file, uint64_t& remaining) {
  uint64_t done = 0;
  while (done < run.runLength && remaining != 0) {
    uint64_t room = walk.clusters - walk.seen;
    uint32_t take =
        static_cast<uint32_t>(run.runLength - done < room ? run.runLength - done : room);
    for (uint32_t i = 0; i < take && !run.sparse; ++i) {
      // A cluster that can't be read is zeros in the unit; the unit is
      // decompressed all the same.
      uint64_t unreadable = 0;
      if (!readContentSectors(partition, drive, clusterSector(partition, run.lcn + done + i),
                              partition.clusterSectors,
                              walk.stored.data + walk.allocated * walk.clusterBytes, unreadable)) {
        return GetLastError() == kRunInterrupted ? ContentOutcome::Stop : ContentOutcome::Abandoned;
      }
      ++walk.allocated;
    }
    walk.seen += take;
    done += take;
    if (walk.seen == walk.clusters) {
      ContentOutcome outcome = finishUnit(walk, file, remaining);
      if (outcome != ContentOutcome::Done) {
        return outcome;
      }
    }
  }
  return ContentOutcome::Done;
}

}  // namespace

bool isCompressedStream(uint16_t flags, uint8_t compressionUnit) {
  return (flags & kAttributeFlagCompressed) != 0 && (flags & kAttributeFlagEncrypted) == 0 &&
         compressionUnit != 0;
}

ContentOutcome copyCompressedStream(Partition& partition, RunReader& run,
                                    ClusterAllowance& allowance, uint8_t compressionUnit,
                                    HANDLE drive, HANDLE file, uint64_t& remaining) {
  uint32_t clusterSectors = partition.clusterSectors;
  if (clusterSectors == 0 || compressionUnit > 16 ||
      (static_cast<uint64_t>(clusterSectors) << compressionUnit) * kSectorSize >
          kMaxCompressionUnitBytes) {
    SetLastError(ERROR_NTFS_INVALID);
    return ContentOutcome::Abandoned;
  }
  uint32_t unitSectors = clusterSectors << compressionUnit;
  UnitWalk walk;
  walk.clusters = uint32_t{1} << compressionUnit;
  walk.clusterBytes = clusterSectors * kSectorSize;
  if (!walk.stored.allocateSectors(unitSectors) || !walk.output.allocateSectors(unitSectors)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ContentOutcome::Stop;
  }
  for (bool more = run.firstRun(); more; more = run.nextRun()) {
    recordRun(partition, run, allowance);
    ContentOutcome outcome = walkRun(partition, run, walk, drive, file, remaining);
    if (outcome != ContentOutcome::Done) {
      return outcome;
    }
  }
  if (walk.seen != 0) {
    return finishUnit(walk, file, remaining);
  }
  return ContentOutcome::Done;
}
