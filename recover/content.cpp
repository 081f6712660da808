#include "recover/content.h"

#include <cstdio>
#include <cstring>

#include "front/error_text.h"
#include "ntfs/attribute.h"
#include "ntfs/mft_record.h"
#include "ntfs/run_list.h"
#include "ntfs/sector_buffer.h"
#include "recover/compressed_content.h"
#include "recover/partition.h"

namespace {

// A non-resident header is read up to the end of its data size field.
constexpr uint32_t kNonResidentHeaderBytes = kDataSizeOffset + 8;

ContentOutcome copyResident(const AttributeCursor& data, HANDLE file) {
  ByteView value;
  if (!data.residentValue(value)) {
    SetLastError(ERROR_NTFS_INVALID);
    return ContentOutcome::Abandoned;
  }
  DWORD written = 0;
  if (!WriteFile(file, value.bytes, value.size, &written, nullptr)) {
    return ContentOutcome::Stop;
  }
  return ContentOutcome::Done;
}

// Writes the zeros of a sparse run: one cluster's worth at a time.
bool writeSparseRun(SectorBuffer& buffer, const RunReader& run, HANDLE file, uint64_t& remaining) {
  memset(buffer.data, 0, buffer.size);
  for (uint64_t i = 0; i < run.runLength && remaining != 0; ++i) {
    uint32_t chunk = remaining < buffer.size ? static_cast<uint32_t>(remaining) : buffer.size;
    DWORD written = 0;
    if (!WriteFile(file, buffer.data, chunk, &written, nullptr)) {
      return false;
    }
    remaining -= chunk;
  }
  return true;
}

// Copies the clusters of a run that lies on the disk, after recording its
// sectors as skipped.
ContentOutcome copyRun(Partition& partition, SectorBuffer& buffer, const RunReader& run,
                       HANDLE drive, HANDLE file, uint64_t& remaining) {
  uint64_t firstSector = partition.firstSector;
  uint64_t clusterSectors = partition.clusterSectors;
  addSkipRange(partition, firstSector + run.lcn * clusterSectors,
               firstSector + (run.lcn + run.runLength) * clusterSectors);
  for (uint64_t i = 0; i < run.runLength && remaining != 0; ++i) {
    uint32_t chunk = remaining < buffer.size ? static_cast<uint32_t>(remaining) : buffer.size;
    if (!buffer.readAt(partition, firstSector + (run.lcn + i) * clusterSectors, drive)) {
      return ContentOutcome::Abandoned;
    }
    DWORD written = 0;
    if (!WriteFile(file, buffer.data, chunk, &written, nullptr)) {
      return ContentOutcome::Stop;
    }
    remaining -= chunk;
  }
  return ContentOutcome::Done;
}

// Copies the runs of an uncompressed stream cluster by cluster.
ContentOutcome copyRuns(Partition& partition, RunReader& run, HANDLE drive, HANDLE file,
                        uint64_t& remaining) {
  SectorBuffer buffer;
  if (!buffer.allocate(partition)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ContentOutcome::Stop;
  }
  for (bool more = run.firstRun(); more; more = run.nextRun()) {
    if (run.sparse) {
      if (!writeSparseRun(buffer, run, file, remaining)) {
        return ContentOutcome::Stop;
      }
      continue;
    }
    ContentOutcome outcome = copyRun(partition, buffer, run, drive, file, remaining);
    if (outcome != ContentOutcome::Done) {
      return outcome;
    }
  }
  return ContentOutcome::Done;
}

ContentOutcome copyNonResident(Partition& partition, const AttributeCursor& data, HANDLE drive,
                               HANDLE file) {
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
  uint64_t remaining = header.le64(kDataSizeOffset);
  uint8_t compressionUnit = header.le8(kCompressionUnitOffset);
  ContentOutcome outcome =
      isCompressedStream(header.le16(kAttributeFlagsOffset), compressionUnit)
          ? copyCompressedStream(partition, *run, compressionUnit, drive, file, remaining)
          : copyRuns(partition, *run, drive, file, remaining);
  if (outcome != ContentOutcome::Done) {
    return outcome;
  }
  if (remaining != 0) {
    printf(" (Entire file not written)");
  }
  return ContentOutcome::Done;
}

}  // namespace

ContentOutcome extractContent(Partition& partition, const MftRecord& record, HANDLE drive,
                              HANDLE file) {
  std::unique_ptr<AttributeCursor> data = findAttribute(record, kAttributeData, drive);
  if (data == nullptr) {
    SetLastError(ERROR_NTFS_INVALID);
    return ContentOutcome::Abandoned;
  }
  if (data->header().le8(kAttributeNonResidentOffset) == 0) {
    return copyResident(*data, file);
  }
  return copyNonResident(partition, *data, drive, file);
}
