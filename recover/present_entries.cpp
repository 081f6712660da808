/*
 * Works out the length from the $DATA attribute's header and run list: a resident value gives its
 * size at once, while a non-resident one has its runs walked, which sums their clusters and also
 * records each in the partition.
 */
#include "recover/present_entries.h"

#include <memory>

#include "ntfs/attribute.h"
#include "ntfs/mft_record.h"
#include "ntfs/run_list.h"
#include "ntfs/stream_extents.h"
#include "recover/content.h"
#include "recover/partition.h"

bool plannedContentLength(Partition& partition, const MftRecord& record, HANDLE drive,
                          uint64_t* length) {
  std::unique_ptr<AttributeCursor> data = findAttribute(record, kAttributeData, drive);
  if (data == nullptr) {
    return false;
  }
  ByteView header = data->header();
  if (header.le8(kAttributeNonResidentOffset) == 0) {
    ByteView value;
    if (!data->residentValue(value)) {
      return false;
    }
    *length = value.size;
    return true;
  }
  // Initialized size is the last header field used below, so this one check covers the allocated
  // and data sizes too.
  if (!header.has(0, kInitializedSizeOffset + 8)) {
    return false;
  }
  std::unique_ptr<RunReader> run = createRunReader(*data);
  if (run == nullptr) {
    return false;
  }
  appendStreamExtents(record, *data, drive, *run);
  uint64_t dataSize = header.le64(kDataSizeOffset);
  uint64_t valid = header.le64(kInitializedSizeOffset);
  valid = valid < dataSize ? valid : dataSize;
  uint32_t clusterBytes = partition.clusterSectors * kSectorSize;
  ClusterAllowance allowance =
      allowanceOf(header.le64(kAllocatedSizeOffset), dataSize, clusterBytes);
  uint64_t clusters = 0;
  for (bool more = run->firstRun(); more; more = run->nextRun()) {
    recordRun(partition, *run, allowance);
    // The sum stops at UINT64_MAX, as does the product below, so absurd run lengths can't wrap
    // round to a small file.
    clusters = run->runLength > UINT64_MAX - clusters ? UINT64_MAX : clusters + run->runLength;
  }
  uint64_t covered = clusters > UINT64_MAX / clusterBytes ? UINT64_MAX : clusters * clusterBytes;
  // Runs that reach the valid data length give the whole data size (zeros
  // behind it); shorter ones what they cover.
  *length = covered >= valid ? dataSize : covered;
  return true;
}
