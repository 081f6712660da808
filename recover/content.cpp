#include "recover/content.h"

#include <cstdio>
#include <cstring>

#include "ntfs/attribute.h"
#include "ntfs/error_codes.h"
#include "ntfs/mft_record.h"
#include "ntfs/run_list.h"
#include "ntfs/sector_buffer.h"
#include "ntfs/stream_extents.h"
#include "recover/bad_sectors.h"
#include "recover/compressed_content.h"
#include "recover/live_clusters.h"
#include "recover/partition.h"
#include "recover/run_control.h"
#include "recover/run_counts.h"
#include "recover/skip_index.h"
#include "recover/wof_content.h"

namespace {

// A non-resident header is read up to the end of its initialized size.
constexpr uint32_t kNonResidentHeaderBytes = kInitializedSizeOffset + 8;

ContentOutcome writeOrFail(HANDLE file, const uint8_t* bytes, uint32_t count) {
  DWORD written = 0;
  return WriteFile(file, bytes, count, &written, nullptr) ? ContentOutcome::Done
                                                          : writeFailureOutcome();
}

ContentOutcome copyResident(const AttributeCursor& data, HANDLE file) {
  ByteView value;
  if (!data.residentValue(value)) {
    SetLastError(ERROR_NTFS_INVALID);
    return ContentOutcome::Abandoned;
  }
  return writeOrFail(file, value.bytes, value.size);
}

// The bytes of `clusters` clusters, or `remaining` when that is less.
uint64_t bytesWithin(uint64_t clusters, uint32_t clusterBytes, uint64_t remaining) {
  return clusters >= remaining / clusterBytes + 1 ? remaining : clusters * clusterBytes;
}

// Clusters of one read while a run goes on: 1 MiB at a time.
constexpr uint32_t kSpanBytes = 1 << 20;

struct CopyBuffers {
  SectorBuffer cluster;  // one cluster, where no span could be had
  SectorBuffer span;     // several clusters of a run at once; empty when memory is short
  uint32_t spanClusters = 0;
};

// Writes `length` bytes read from absolute `sector` on; where `holes` is
// set, the sectors among them found unreadable become holes in the file.
ContentOutcome writeRead(Partition& partition, HANDLE file, const uint8_t* bytes, uint32_t length,
                         uint64_t sector, bool holes) {
  if (!holes) {
    return writeOrFail(file, bytes, length);
  }
  uint32_t done = 0;
  while (done < length) {
    // The sectors in a row that read go in one write, those that did not in
    // one hole.
    uint64_t last = 0;
    bool unreadable = knownUnreadable(partition.badSectors, sector + done / kSectorSize, last);
    uint32_t end = done;
    while (end < length &&
           knownUnreadable(partition.badSectors, sector + end / kSectorSize, last) == unreadable) {
      uint32_t next = (end / kSectorSize + 1) * kSectorSize;
      end = next < length ? next : length;
    }
    uint32_t piece = end - done;
    if (unreadable) {
      if (!appendZeros(file, piece)) {
        return writeFailureOutcome();
      }
    } else {
      ContentOutcome written = writeOrFail(file, bytes + done, piece);
      if (written != ContentOutcome::Done) {
        return written;
      }
    }
    done += piece;
  }
  return ContentOutcome::Done;
}

// Copies the clusters of a run that lies on the disk (its sectors already
// recorded as copied), in spans of several clusters at a time. What can't be
// read is written as zeros (holes) and counted; the copy goes on.
ContentOutcome copyRun(Partition& partition, CopyBuffers& buffers, const RunReader& run,
                       HANDLE drive, HANDLE file, uint64_t& remaining) {
  uint32_t clusterBytes = buffers.cluster.size;
  uint64_t done = 0;
  while (done < run.runLength && remaining != 0) {
    uint64_t needed = remaining / clusterBytes + (remaining % clusterBytes != 0 ? 1 : 0);
    uint64_t count = run.runLength - done;
    count = count < needed ? count : needed;
    uint32_t most = buffers.spanClusters > 1 ? buffers.spanClusters : 1;
    count = count < most ? count : most;
    uint8_t* buffer = count > 1 ? buffers.span.data : buffers.cluster.data;
    uint64_t sector = clusterSector(partition, run.lcn + done);
    uint64_t unreadable = 0;
    uint64_t bytes = bytesWithin(count, clusterBytes, remaining);
    // Only the sectors that hold bytes of the stream: those behind its end
    // in its last cluster are no content, readable or not.
    uint32_t sectors = static_cast<uint32_t>((bytes + kSectorSize - 1) / kSectorSize);
    if (!readContentSectors(partition, drive, sector, sectors, buffer, unreadable)) {
      if (GetLastError() == kRunInterrupted) {
        return ContentOutcome::Stop;
      }
      // What lies before the drive's end is kept.
      uint64_t before = (runCounts().fileMissingSector - 1 - sector) * kSectorSize;
      ContentOutcome written =
          writeRead(partition, file, buffer, static_cast<uint32_t>(before < bytes ? before : bytes),
                    sector, unreadable != 0);
      SetLastError(ERROR_SECTOR_NOT_FOUND);
      return written != ContentOutcome::Done ? written : ContentOutcome::Abandoned;
    }
    ContentOutcome written =
        writeRead(partition, file, buffer, static_cast<uint32_t>(bytes), sector, unreadable != 0);
    if (written != ContentOutcome::Done) {
      return written;
    }
    remaining -= bytes;
    done += count;
  }
  return ContentOutcome::Done;
}

// Copies the runs of an uncompressed stream. A sparse run becomes a hole of
// its length in the file, as far as the data size goes.
ContentOutcome copyRuns(Partition& partition, RunReader& run, ClusterAllowance& allowance,
                        HANDLE drive, HANDLE file, uint64_t& remaining) {
  CopyBuffers buffers;
  if (!buffers.cluster.allocate(partition)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ContentOutcome::Stop;
  }
  uint32_t clusterBytes = buffers.cluster.size;
  if (kSpanBytes / clusterBytes > 1 && buffers.span.allocateSectors(kSpanBytes / kSectorSize)) {
    buffers.spanClusters = kSpanBytes / clusterBytes;
  }
  for (bool more = run.firstRun(); more; more = run.nextRun()) {
    recordRun(partition, run, allowance);
    if (run.sparse) {
      uint64_t bytes = bytesWithin(run.runLength, clusterBytes, remaining);
      if (bytes != 0 && !appendZeros(file, bytes)) {
        return writeFailureOutcome();
      }
      remaining -= bytes;
      continue;
    }
    ContentOutcome outcome = copyRun(partition, buffers, run, drive, file, remaining);
    if (outcome != ContentOutcome::Done) {
      return outcome;
    }
  }
  return ContentOutcome::Done;
}

// The runs of a deleted file's stream without the clusters the live tree
// holds: those the copy reads (up to `valid` bytes) are checked, for a
// compressed stream unit by unit.
std::unique_ptr<RunReader> keepFreeRuns(const Partition& partition, ByteView header, uint64_t valid,
                                        RunReader& runs, LiveClusters& live, bool* reused) {
  uint64_t clusterBytes = static_cast<uint64_t>(partition.clusterSectors) * kSectorSize;
  uint64_t needed = valid / clusterBytes + (valid % clusterBytes != 0 ? 1 : 0);
  uint8_t compressionUnit = header.le8(kCompressionUnitOffset);
  uint64_t unitClusters = 1;
  if (isCompressedStream(header.le16(kAttributeFlagsOffset), compressionUnit) &&
      compressionUnit < 32) {
    unitClusters = static_cast<uint64_t>(1) << compressionUnit;
  }
  return freeRunsOnly(runs, live, unitClusters, needed, reused);
}

ContentOutcome copyNonResident(Partition& partition, const MftRecord& record,
                               const AttributeCursor& data, HANDLE drive, HANDLE file,
                               bool& complete, LiveClusters* live) {
  ByteView header = data.header();
  if (!header.has(0, kNonResidentHeaderBytes)) {
    SetLastError(ERROR_NTFS_INVALID);
    return ContentOutcome::Abandoned;
  }
  std::unique_ptr<RunReader> run = createRunReader(data);
  if (run == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ContentOutcome::Stop;
  }
  // A stream too fragmented for one record goes on in further extents.
  appendStreamExtents(record, data, drive, *run);
  uint64_t dataSize = header.le64(kDataSizeOffset);
  ClusterAllowance allowance = allowanceOf(header.le64(kAllocatedSizeOffset), dataSize,
                                           partition.clusterSectors * kSectorSize);
  // Past the valid data length (the initialized size) the stream reads as
  // zeros whatever its clusters hold: only the bytes before it are copied,
  // the rest of the data size becomes a hole.
  uint64_t valid = header.le64(kInitializedSizeOffset);
  valid = valid < dataSize ? valid : dataSize;
  uint64_t remaining = valid;
  uint8_t compressionUnit = header.le8(kCompressionUnitOffset);
  bool reused = false;
  if (live != nullptr) {
    allowance.deleted = true;
    run = keepFreeRuns(partition, header, valid, *run, *live, &reused);
    if (run == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return ContentOutcome::Stop;
    }
  }
  ContentOutcome outcome = isCompressedStream(header.le16(kAttributeFlagsOffset), compressionUnit)
                               ? copyCompressedStream(partition, *run, allowance, compressionUnit,
                                                      drive, file, remaining)
                               : copyRuns(partition, *run, allowance, drive, file, remaining);
  if (allowance.cutAtMft) {
    printf(" (run overlaps the MFT)");
  }
  if (reused) {
    printf(" (clusters reused)");
  }
  if (outcome != ContentOutcome::Done) {
    return outcome;
  }
  complete = remaining == 0;
  if (complete && dataSize > valid && !appendZeros(file, dataSize - valid)) {
    return writeFailureOutcome();
  }
  return ContentOutcome::Done;
}

// Ends the line of a file kept with damage, and counts it.
void reportDamage() {
  RunCounts& counts = runCounts();
  if (counts.fileUnreadable != 0) {
    printf(" (%llu sectors unreadable)", static_cast<unsigned long long>(counts.fileUnreadable));
  }
  if (counts.fileDamagedUnits != 0) {
    printf(" (%llu units damaged)", static_cast<unsigned long long>(counts.fileDamagedUnits));
  }
  // (The chunks of a WOF file its copy has named itself.)
  if (counts.fileUnreadable != 0 || counts.fileDamagedUnits != 0 || counts.fileDamagedChunks != 0) {
    ++counts.damagedFiles;
  }
}

}  // namespace

ClusterAllowance allowanceOf(uint64_t allocatedSize, uint64_t dataSize, uint32_t clusterBytes) {
  uint64_t size = allocatedSize > dataSize ? allocatedSize : dataSize;
  return ClusterAllowance{size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0)};
}

void recordRun(Partition& partition, const RunReader& run, ClusterAllowance& allowance) {
  if (allowance.deleted) {
    return;
  }
  uint64_t clusters = run.runLength < allowance.left ? run.runLength : allowance.left;
  allowance.left -= clusters;
  if (run.sparse) {
    return;
  }
  uint64_t first = clusterSector(partition, run.lcn);
  uint64_t limit = clusterSector(partition, run.lcn + clusters);
  if (partition.mftSectors == nullptr || first >= limit) {
    addSkipRange(partition, first, limit);
    return;
  }
  // Every pass moves on to the end of a protected stretch or of a piece
  // recorded, so the walk ends at the limit.
  uint64_t at = first;
  while (at < limit) {
    uint64_t uncovered = firstUncovered(*partition.mftSectors, at);
    if (uncovered != at) {
      allowance.cutAtMft = true;
      at = uncovered;
      continue;
    }
    uint64_t covered = nextCovered(*partition.mftSectors, at);
    uint64_t end = covered < limit ? covered : limit;
    addSkipRange(partition, at, end);
    at = end;
  }
}

ContentOutcome writeFailureOutcome() {
  DWORD reason = GetLastError();
  return reason == ERROR_FILE_TOO_LARGE || reason == ERROR_INVALID_PARAMETER
             ? ContentOutcome::Abandoned
             : ContentOutcome::Stop;
}

ContentOutcome copyStream(Partition& partition, const MftRecord& record,
                          const AttributeCursor& data, HANDLE drive, HANDLE out, bool& complete,
                          LiveClusters* live) {
  complete = true;
  if (data.header().le8(kAttributeNonResidentOffset) == 0) {
    return copyResident(data, out);
  }
  return copyNonResident(partition, record, data, drive, out, complete, live);
}

ContentOutcome extractContent(Partition& partition, const MftRecord& record, HANDLE drive,
                              HANDLE file, LiveClusters* live) {
  std::unique_ptr<AttributeCursor> data = findAttribute(record, kAttributeData, drive);
  if (data == nullptr) {
    SetLastError(ERROR_NTFS_INVALID);
    return ContentOutcome::Abandoned;
  }
  runCounts().fileUnreadable = 0;
  runCounts().fileDamagedUnits = 0;
  runCounts().fileDamagedChunks = 0;
  runCounts().fileMissingSector = 0;
  ContentOutcome outcome = ContentOutcome::Done;
  uint32_t algorithm = 0;
  if (wofCompressed(record, drive, algorithm)) {
    if (live != nullptr) {
      // Its chunks lie in a stream of their own, whose clusters are not
      // checked against the live tree: a deleted one keeps none of it.
      SetLastError(ERROR_NTFS_NOTIMPLEMENTED);
      return ContentOutcome::Abandoned;
    }
    ByteView header = data->header();
    uint64_t size = header.le8(kAttributeNonResidentOffset) == 0 ? data->residentLength()
                                                                 : header.le64(kDataSizeOffset);
    outcome = copyWofContent(partition, record, drive, file, size, algorithm);
  } else {
    bool complete = true;
    outcome = copyStream(partition, record, *data, drive, file, complete, live);
    if (outcome == ContentOutcome::Done && !complete) {
      printf(" (Entire file not written)");
    }
  }
  DWORD reason = GetLastError();
  reportDamage();
  SetLastError(reason);
  return outcome;
}

bool readContentSectors(Partition& partition, HANDLE drive, uint64_t sector, uint32_t sectors,
                        uint8_t* buffer, uint64_t& unreadable) {
  unreadable = 0;
  if (stopNowRequested()) {
    SetLastError(kRunInterrupted);
    return false;
  }
  uint64_t missing = UINT64_MAX;
  unreadable =
      readSectorsTolerantly(partition.badSectors, drive, sector, sectors, buffer, &missing);
  if (missing != UINT64_MAX) {
    unreadable -= sector + sectors - missing;  // those from the missing one on are not written
    runCounts().fileUnreadable += unreadable;
    runCounts().fileMissingSector = missing + 1;
    SetLastError(ERROR_SECTOR_NOT_FOUND);
    return false;
  }
  runCounts().fileUnreadable += unreadable;
  return true;
}
