/*
 * Tests a recovery's four numbers against the disk and prints a warning when they differ.
 * checkNumbers gathers evidence from a short window at the expected MFT, picks one record group
 * there, and derives from it the cluster size, then the start, then the MFT offset, each step
 * leaning on the one before. warnOfWrongNumbers prints those derived values that differ from the
 * given ones.
 */
#include "survey/number_check.h"

#include <cstdio>

#include "survey/find_volumes.h"
#include "survey/volume_evidence.h"

namespace {

uint32_t systemRecordCount(const RecordGroup& group) {
  uint32_t count = 0;
  // Bit 0 is masked off, so record 0 does not count: a mask of 0x000F gives 3. Each pass clears
  // the lowest set bit.
  for (uint32_t bits = group.systemMask & 0xFFFE; bits != 0; bits &= bits - 1) {
    ++count;
  }
  return count;
}

// The first extent of the MFT the window shows: the group that holds the
// most system records, then the most records.
const RecordGroup* mftGroup(const VolumeEvidence& evidence) {
  const RecordGroup* best = nullptr;
  for (const RecordGroup& group : evidence.groups) {
    if (!holdsSystemRecords(group)) {
      continue;
    }
    if (best == nullptr || systemRecordCount(group) > systemRecordCount(*best) ||
        (systemRecordCount(group) == systemRecordCount(*best) && group.records > best->records)) {
      best = &group;
    }
  }
  return best;
}

}  // namespace

bool checkNumbers(HANDLE drive, uint64_t start, uint64_t end, uint32_t clusterSectors,
                  uint64_t mftOffset, NumberCheck* check) {
  *check = NumberCheck{};
  uint64_t mftSector = start + mftOffset;
  if (mftSector < start || mftSector >= end) {
    return true;
  }
  // Comparing the distance rather than the sum keeps the addition from wrapping near the top of
  // the range.
  uint64_t limit = end - mftSector > kCheckSectors ? mftSector + kCheckSectors : end;
  VolumeEvidence evidence;
  uint64_t reached = collectEvidence(drive, mftSector, limit, false, evidence);
  const RecordGroup* found = mftGroup(evidence);
  // Without system records, a group based exactly at the expected sector can still show cluster
  // size and start, but not the MFT's place.
  const RecordGroup* group = found != nullptr ? found : groupAt(evidence, mftSector);
  if (group == nullptr) {
    return true;
  }
  uint32_t voted = votedClusterSectors(*group);
  FoundVolume solved;
  bool haveSolved = solveGroup(evidence, group->base, UINT64_MAX, reached, &solved);
  if (voted != 0) {
    check->clusterKnown = true;
    // A lone pair proves little, as it can yield a start for several cluster sizes, so two must
    // agree when the votes have no majority.
    check->clusterSectors = voted;
  } else if (haveSolved && solved.pairsAgreeing >= 2) {
    check->clusterKnown = true;
    check->clusterSectors = solved.clusterSectors;
  }
  // A solved start holds just for its own cluster size: base 6293504 and LCN 786432 give 2048 with
  // 8 sectors, but 3147776 with 4.
  if (haveSolved && check->clusterKnown && solved.clusterSectors == check->clusterSectors) {
    check->startKnown = true;
    check->start = solved.start;
  }
  uint64_t from = check->startKnown ? check->start : start;
  // A record's number can place the base before the given start, where the subtraction would wrap.
  if (found != nullptr && found->base >= from) {
    check->mftKnown = true;
    check->mftOffset = found->base - from;
  }
  bool agrees = (!check->startKnown || check->start == start) &&
                (!check->clusterKnown || check->clusterSectors == clusterSectors) &&
                (!check->mftKnown || check->mftOffset == mftOffset);
  return agrees;
}

void warnOfWrongNumbers(HANDLE drive, uint32_t driveNumber, uint64_t start, uint64_t end,
                        uint32_t clusterSectors, uint64_t mftOffset) {
  NumberCheck check;
  if (checkNumbers(drive, start, end, clusterSectors, mftOffset, &check)) {
    return;
  }
  fprintf(stderr, "tazzle: warning: the disk does not match these numbers; it shows");
  const char* separator = " ";
  if (check.startKnown && check.start != start) {
    fprintf(stderr, "%sstart %llu (not %llu)", separator,
            static_cast<unsigned long long>(check.start), static_cast<unsigned long long>(start));
    separator = ", ";
  }
  if (check.clusterKnown && check.clusterSectors != clusterSectors) {
    fprintf(stderr, "%scluster size %u (not %u)", separator,
            static_cast<unsigned>(check.clusterSectors), static_cast<unsigned>(clusterSectors));
    separator = ", ";
  }
  if (check.mftKnown && check.mftOffset != mftOffset) {
    fprintf(stderr, "%sMFT offset %llu (not %llu)", separator,
            static_cast<unsigned long long>(check.mftOffset),
            static_cast<unsigned long long>(mftOffset));
  }
  fprintf(stderr, ".\ntazzle: to search the drive for its volumes: tazzle --find %u\n",
          static_cast<unsigned>(driveNumber));
  fflush(stderr);
}
