#include "recover/content.h"

#include <cstdio>
#include <cstring>

#include "ntfs/attribute.h"
#include "ntfs/error_codes.h"
#include "ntfs/mft_record.h"
#include "ntfs/run_list.h"
#include "ntfs/sector_buffer.h"
#include "ntfs/stream_extents.h"
#include "recover/compressed_content.h"
#include "recover/partition.h"
#include "recover/wof_content.h"
#include "recover/skip_index.h"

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
  SectorBuffer cluster;  // one cluster: the reads that must fail exactly where they fail
  SectorBuffer span;     // several clusters of a run at once; empty when memory is short
  uint32_t spanClusters = 0;
};

// Copies `count` clusters from `lcn` on, one read per cluster: the read that
// fails is the cluster's own, with its own reason.
ContentOutcome copyClusters(Partition& partition, CopyBuffers& buffers, uint64_t lcn,
                            uint64_t count, HANDLE drive, HANDLE file, uint64_t& remaining) {
  SectorBuffer& buffer = buffers.cluster;
  for (uint64_t i = 0; i < count && remaining != 0; ++i) {
    uint32_t chunk = remaining < buffer.size ? static_cast<uint32_t>(remaining) : buffer.size;
    if (!buffer.readAt(partition, clusterSector(partition, lcn + i), drive)) {
      return ContentOutcome::Abandoned;
    }
    ContentOutcome written = writeOrFail(file, buffer.data, chunk);
    if (written != ContentOutcome::Done) {
      return written;
    }
    remaining -= chunk;
  }
  return ContentOutcome::Done;
}

// Copies the clusters of a run that lies on the disk (its sectors already
// recorded as copied). Clusters go in spans of several at a time; a span that
// can't be read whole is read again cluster by cluster, so a failure comes
// at the same cluster, with the same reason, as in a copy of one at a time.
ContentOutcome copyRun(Partition& partition, CopyBuffers& buffers, const RunReader& run,
                       HANDLE drive, HANDLE file, uint64_t& remaining) {
  uint32_t clusterBytes = buffers.cluster.size;
  uint64_t done = 0;
  while (done < run.runLength && remaining != 0) {
    uint64_t needed = remaining / clusterBytes + (remaining % clusterBytes != 0 ? 1 : 0);
    uint64_t count = run.runLength - done;
    count = count < needed ? count : needed;
    count = count < buffers.spanClusters ? count : buffers.spanClusters;
    uint64_t lcn = run.lcn + done;
    bool spanRead = false;
    if (count > 1) {
      uint32_t spanBytes = static_cast<uint32_t>(count) * clusterBytes;
      DWORD got = 0;
      spanRead = seekDrive(drive, clusterSector(partition, lcn) * kSectorSize) &&
                 readDrive(drive, buffers.span.data, spanBytes, &got) && got == spanBytes;
    }
    if (!spanRead) {
      count = count < 1 ? 1 : count;
      ContentOutcome outcome = copyClusters(partition, buffers, lcn, count, drive, file, remaining);
      if (outcome != ContentOutcome::Done) {
        return outcome;
      }
    } else {
      uint64_t bytes = bytesWithin(count, clusterBytes, remaining);
      ContentOutcome written = writeOrFail(file, buffers.span.data, static_cast<uint32_t>(bytes));
      if (written != ContentOutcome::Done) {
        return written;
      }
      remaining -= bytes;
    }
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

ContentOutcome copyNonResident(Partition& partition, const MftRecord& record,
                               const AttributeCursor& data, HANDLE drive, HANDLE file,
                               bool& complete) {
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
  ContentOutcome outcome = isCompressedStream(header.le16(kAttributeFlagsOffset), compressionUnit)
                               ? copyCompressedStream(partition, *run, allowance, compressionUnit,
                                                      drive, file, remaining)
                               : copyRuns(partition, *run, allowance, drive, file, remaining);
  if (allowance.cutAtMft) {
    printf(" (run overlaps the MFT)");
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

}  // namespace

ClusterAllowance allowanceOf(uint64_t allocatedSize, uint64_t dataSize, uint32_t clusterBytes) {
  uint64_t size = allocatedSize > dataSize ? allocatedSize : dataSize;
  return ClusterAllowance{size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0)};
}

void recordRun(Partition& partition, const RunReader& run, ClusterAllowance& allowance) {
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
                          const AttributeCursor& data, HANDLE drive, HANDLE out, bool& complete) {
  complete = true;
  if (data.header().le8(kAttributeNonResidentOffset) == 0) {
    return copyResident(data, out);
  }
  return copyNonResident(partition, record, data, drive, out, complete);
}

ContentOutcome extractContent(Partition& partition, const MftRecord& record, HANDLE drive,
                              HANDLE file) {
  std::unique_ptr<AttributeCursor> data = findAttribute(record, kAttributeData, drive);
  if (data == nullptr) {
    SetLastError(ERROR_NTFS_INVALID);
    return ContentOutcome::Abandoned;
  }
  uint32_t algorithm = 0;
  if (wofCompressed(record, drive, algorithm)) {
    ByteView header = data->header();
    uint64_t size = header.le8(kAttributeNonResidentOffset) == 0 ? data->residentLength()
                                                                 : header.le64(kDataSizeOffset);
    return copyWofContent(partition, record, drive, file, size, algorithm);
  }
  bool complete = true;
  ContentOutcome outcome = copyStream(partition, record, *data, drive, file, complete);
  if (outcome == ContentOutcome::Done && !complete) {
    printf(" (Entire file not written)");
  }
  return outcome;
}
