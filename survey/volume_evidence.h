// What a pass over the sectors of a drive learns about the NTFS volumes on
// it, and the numbers of each volume inferred from that: where its boot
// sectors lie, where its MFT's records lie, and the pairs of a cluster
// number from a record's run list and the absolute sector where the content
// it names was seen.
//
// A record n found at sector S puts record 0 of its MFT at S - 2n; records
// that agree on that place form one group, and a group that holds most of
// the system records (1 to 15) is taken for the first extent of a volume's
// MFT. A pair (cluster L, sector A) says A = start + L x cluster size; the
// pairs of one volume agree on one start for the true cluster size only.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "ntfs/mft_record.h"
#include "platform/platform.h"

// The search knows records of 1024 bytes: two sectors of kSectorSize bytes.
constexpr uint32_t kEvidenceRecordSectors = 2;
constexpr uint32_t kEvidenceRecordBytes = kEvidenceRecordSectors * kSectorSize;
// Cluster sizes 1, 2, 4, ... 128 sectors (512 bytes to 64 KiB).
constexpr uint32_t kClusterShifts = 8;
// A group holding at least this many of the records 1 to 15 in use is the
// first extent of a volume's MFT.
constexpr uint32_t kMinSystemRecords = 6;

// An NTFS boot sector, where it was seen, with the fields the volume's
// numbers come from.
struct BootSighting {
  uint64_t sector;
  uint64_t totalSectors;  // the volume's sectors less the backup's one
  uint64_t mftCluster;
  uint64_t mirrorCluster;
  uint32_t clusterSectors;
};

// Records that agree on where record 0 of their MFT lies.
struct RecordGroup {
  uint64_t base;                          // absolute sector of record 0
  uint32_t records;                       // records seen in this group
  uint32_t systemMask;                    // bit n: record n (below 32) seen in use
  uint32_t clusterVotes[kClusterShifts];  // from the allocated sizes of its attributes
};

// A cluster run of a stream, on the disk (not sparse).
struct EvidenceRun {
  uint64_t vcn;
  uint64_t lcn;
  uint64_t length;
};

enum class KeyKind : uint8_t {
  Mft,          // record 0: its $DATA begins with record 0 itself
  Mirror,       // record 1: its $DATA begins with a copy of record 0
  LogFile,      // record 2: its $DATA begins with two "RSTR" pages
  Bitmap,       // record 6: one bit a cluster
  BadClusters,  // record 8: its $Bad stream spans the volume
  UpCase,       // record 10: the upcase table
  Directory,    // an $INDEX_ALLOCATION of "INDX" blocks
};

// A record in use whose runs or sizes tell something of its volume.
struct KeyRecord {
  uint64_t sector;
  uint64_t base;  // the place of record 0 it implies
  uint64_t number;
  KeyKind kind;
  uint32_t firstRun;  // into VolumeEvidence::runs
  uint32_t runCount;
  uint64_t dataBytes;        // $Bitmap, $Bad: the stream's size
  uint32_t indexBlockBytes;  // directories: from the $INDEX_ROOT
};

// An "INDX" block of a directory, named by the parent reference of its
// first entry.
struct IndexSighting {
  uint64_t sector;
  uint64_t vcn;        // the block's own VCN, at 0x10
  uint64_t directory;  // record number of the directory it belongs to
};

struct VolumeEvidence {
  std::vector<BootSighting> boots;
  std::vector<RecordGroup> groups;
  std::unordered_map<uint64_t, uint32_t> groupOfBase;
  std::vector<KeyRecord> keys;
  std::vector<EvidenceRun> runs;
  std::vector<IndexSighting> indexBlocks;
  std::vector<uint64_t> restartPages;  // sectors beginning with "RSTR"
  std::vector<uint64_t> upcaseTables;  // sectors beginning as the upcase table does
  std::vector<uint64_t> recordZeros;   // sectors of records in use numbered 0
};

// Looks at absolute `sector`, whose bytes begin at `bytes`; `available`
// bytes (at least 512) may be read from there, so that a record can be
// seen whole when 1024 are.
void noteSector(VolumeEvidence& evidence, uint64_t sector, const uint8_t* bytes,
                uint32_t available);

// How a number of a found volume was found.
enum class NumberSource : uint8_t {
  BootSector,
  BackupBootSector,
  Records,      // the vote of the pairs, or the MFT's record places
  BadClusters,  // end: the size of $BadClus's $Bad stream
  Bitmap,       // end: the size of $Bitmap (an upper bound)
  RangeEnd,     // end: nothing told; the range's end
};

struct FoundVolume {
  uint64_t start;
  uint64_t end;  // one past the last sector
  uint32_t clusterSectors;
  uint64_t mftOffset;
  NumberSource startSource;
  NumberSource endSource;
  NumberSource clusterSource;
  NumberSource mftSource;
  uint32_t pairsAgreeing;   // pairs that gave this start and cluster size
  uint32_t pairsFormed;     // pairs formed for that cluster size
  uint32_t recordsInPlace;  // records of the MFT's first extent seen
};

// The volumes the evidence shows, by start. `rangeEnd` is the end of the
// sectors looked at, for a volume whose end nothing tells.
std::vector<FoundVolume> inferVolumes(const VolumeEvidence& evidence, uint64_t rangeEnd);

// The numbers of the volume whose MFT's first extent is the group at `base`,
// from the pairs alone; false when no pair tells them. Records of other
// groups are taken for this volume's when they lie at or after `base` and
// before `nextBase`.
bool solveGroup(const VolumeEvidence& evidence, uint64_t base, uint64_t nextBase, uint64_t rangeEnd,
                FoundVolume* volume);

// The cluster size (in sectors) the allocated sizes of a group's attributes
// agree on, or 0 when no clear majority does.
uint32_t votedClusterSectors(const RecordGroup& group);

// True when the group holds enough of the system records to be the first
// extent of a volume's MFT.
bool holdsSystemRecords(const RecordGroup& group);

// The group at `base`; null when no record implied it.
const RecordGroup* groupAt(const VolumeEvidence& evidence, uint64_t base);
