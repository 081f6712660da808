#include "survey/volume_evidence.h"

#include <algorithm>
#include <cstring>

#include "ntfs/attribute.h"
#include "ntfs/byte_view.h"
#include "ntfs/mft_record.h"
#include "ntfs/run_list.h"
#include "ntfs/shared_block.h"

namespace {

// Signatures at byte 0, read as little-endian u32.
constexpr uint32_t kIndexSignature = 0x58444E49;    // "INDX"
constexpr uint32_t kRestartSignature = 0x52545352;  // "RSTR"
// The upcase table begins with the characters 0, 1, 2, 3 mapped to
// themselves, as do all of the first 0x61.
constexpr uint64_t kUpcaseStart = 0x0003000200010000;
constexpr uint32_t kUpcaseIdentityEntries = 0x61;

// NTFS boot sector.
constexpr uint32_t kOemIdOffset = 0x03;  // "NTFS    "
constexpr char kNtfsOemId[] = "NTFS    ";
constexpr uint32_t kOemIdLength = 8;
constexpr uint32_t kBytesPerSectorOffset = 0x0B;  // u16
constexpr uint32_t kClusterSectorsOffset = 0x0D;  // u8
constexpr uint32_t kTotalSectorsOffset = 0x28;    // u64
constexpr uint32_t kMftClusterOffset = 0x30;      // u64
constexpr uint32_t kMirrorClusterOffset = 0x38;   // u64
constexpr uint32_t kBootSignatureOffset = 0x1FE;  // u16 0xAA55
constexpr uint16_t kBootSignature = 0xAA55;

// MFT record header, beside those of ntfs/mft_record.h.
constexpr uint32_t kRecordNumberOffset = 0x2C;  // u32, NTFS 3.1
constexpr uint32_t kMinFirstAttribute = 0x30;

// Non-resident attribute header, beside those of ntfs/attribute.h.
constexpr uint32_t kLowestVcnOffset = 0x10;   // u64
constexpr uint32_t kHighestVcnOffset = 0x18;  // u64
constexpr uint32_t kNonResidentHeaderBytes = 0x40;
constexpr uint32_t kAttributeIndexRoot = 0x90;
constexpr uint32_t kAttributeIndexAllocation = 0xA0;
constexpr uint32_t kIndexRootBlockBytesOffset = 0x08;  // u32, in the $INDEX_ROOT value
constexpr uint32_t kStreamNameLength = 4;              // "$I30", "$Bad"

// "INDX" block: its own VCN, then the index header and its first entry.
constexpr uint32_t kIndexVcnOffset = 0x10;        // u64
constexpr uint32_t kIndexHeaderOffset = 0x18;     // u32 entries offset, from the header
constexpr uint32_t kEntryLengthOffset = 0x08;     // u16
constexpr uint32_t kEntryKeyLengthOffset = 0x0A;  // u16
constexpr uint32_t kEntryFlagsOffset = 0x0C;      // u16
constexpr uint32_t kEntryKeyOffset = 0x10;        // the $FILE_NAME value
constexpr uint16_t kEntryLast = 0x0002;           // no key
constexpr uint32_t kFileNameParentOffset = 0x00;  // 48 bits of record number
constexpr uint32_t kFileNameLengthOffset = 0x40;  // u8, UTF-16 units
constexpr uint32_t kFileNameHeaderBytes = 0x42;
// Fields past the last word of the first sector would need the block's
// fixups; the first entry's key lies well before it.
constexpr uint32_t kFixedBytes = kSectorSize - 2;

// The second restart page of $LogFile lies 4096 bytes after the first.
constexpr uint64_t kSecondRestartSectors = 4096 / kSectorSize;

// Runs kept of one record's stream.
constexpr uint32_t kMaxRunsPerRecord = 256;
// Sightings kept of each kind; a drive that holds more tells nothing new.
constexpr size_t kMaxSightings = size_t{1} << 22;
constexpr size_t kMaxGroups = size_t{1} << 20;

constexpr uint32_t kSystemRecordMask = 0xFFFE;  // records 1 to 15

int clusterShift(uint64_t sectors) {
  for (uint32_t shift = 0; shift < kClusterShifts; ++shift) {
    if (sectors == uint64_t{1} << shift) {
      return static_cast<int>(shift);
    }
  }
  return -1;
}

bool isNtfsBootSector(ByteView boot) {
  return boot.has(kOemIdOffset, kOemIdLength) &&
         memcmp(boot.bytes + kOemIdOffset, kNtfsOemId, kOemIdLength) == 0 &&
         boot.le16(kBootSignatureOffset) == kBootSignature &&
         boot.le16(kBytesPerSectorOffset) == kSectorSize;
}

void noteBootSector(VolumeEvidence& evidence, uint64_t sector, ByteView boot) {
  uint32_t clusterSectors = boot.le8(kClusterSectorsOffset);
  uint64_t total = boot.le64(kTotalSectorsOffset);
  uint64_t mftCluster = boot.le64(kMftClusterOffset);
  if (clusterShift(clusterSectors) < 0 || total == 0 || mftCluster >= total / clusterSectors ||
      evidence.boots.size() >= kMaxSightings) {
    return;
  }
  evidence.boots.push_back(
      BootSighting{sector, total, mftCluster, boot.le64(kMirrorClusterOffset), clusterSectors});
}

bool isUpcaseTable(ByteView bytes) {
  for (uint32_t i = 0; i < kUpcaseIdentityEntries; ++i) {
    if (bytes.le16(2 * i) != i) {
      return false;
    }
  }
  return true;
}

void noteIndexBlock(VolumeEvidence& evidence, uint64_t sector, ByteView block) {
  ByteView fixed = block.from(0, kFixedBytes);
  uint64_t entry = uint64_t{kIndexHeaderOffset} + fixed.le32(kIndexHeaderOffset);
  if (!fixed.has(entry + kEntryKeyOffset, kFileNameHeaderBytes) ||
      (fixed.le16(entry + kEntryFlagsOffset) & kEntryLast) != 0 ||
      fixed.le16(entry + kEntryLengthOffset) == 0) {
    return;
  }
  // Only directory indexes have $FILE_NAME keys: a key exactly as long as
  // the name it holds.
  ByteView key = fixed.from(entry + kEntryKeyOffset);
  uint32_t nameUnits = key.le8(kFileNameLengthOffset);
  if (nameUnits == 0 ||
      fixed.le16(entry + kEntryKeyLengthOffset) != kFileNameHeaderBytes + 2 * nameUnits ||
      evidence.indexBlocks.size() >= kMaxSightings) {
    return;
  }
  evidence.indexBlocks.push_back(
      IndexSighting{sector, block.le64(kIndexVcnOffset), key.le48(kFileNameParentOffset)});
}

// The first attribute of `type` whose name is `nameUnits` long.
uint32_t findNamed(ByteView record, uint32_t type, uint32_t nameUnits) {
  for (uint32_t at = findInRecord(record, type); at != 0; at = findNextInRecord(record, at, type)) {
    if (record.le8(at + kAttributeNameLengthOffset) == nameUnits) {
      return at;
    }
  }
  return 0;
}

// Appends the runs on the disk of the non-resident attribute at `attribute`
// of the fixed-up `record`, its first extent only.
void keepRuns(VolumeEvidence& evidence, const uint8_t* record, uint32_t attribute, KeyRecord& key) {
  ByteView view{record, kEvidenceRecordBytes};
  if (view.le8(attribute + kAttributeNonResidentOffset) == 0 ||
      !view.has(attribute, kNonResidentHeaderBytes) ||
      view.le64(attribute + kLowestVcnOffset) != 0) {
    return;
  }
  uint64_t runList = uint64_t{attribute} + view.le16(attribute + kRunListOffsetOffset);
  if (runList >= kEvidenceRecordBytes) {
    return;
  }
  // The run-list reader holds a reference to a shared block.
  uint8_t* block = blockAlloc(kEvidenceRecordBytes);
  if (block == nullptr) {
    return;
  }
  memcpy(block, record, kEvidenceRecordBytes);
  {
    RunReader reader(block, kEvidenceRecordBytes, static_cast<uint32_t>(runList));
    key.firstRun = static_cast<uint32_t>(evidence.runs.size());
    uint64_t vcn = 0;
    uint32_t seen = 0;
    for (bool more = reader.firstRun(); more && seen < kMaxRunsPerRecord;
         more = reader.nextRun(), ++seen) {
      if (!reader.sparse && reader.runLength != 0) {
        evidence.runs.push_back(EvidenceRun{vcn, reader.lcn, reader.runLength});
        ++key.runCount;
      }
      vcn += reader.runLength;
    }
  }
  blockRelease(block);
}

// Counts the cluster size each first extent of a non-resident attribute
// implies: its allocated size over the clusters its runs span.
void voteClusterSizes(ByteView record, RecordGroup& group) {
  uint32_t at = record.le16(kFirstAttributeOffsetOffset);
  // Each step moves on by at least 16 bytes or ends the walk.
  while (at != 0 && record.has(at, 16) && record.le32(at) != kAttributeEnd) {
    uint32_t length = record.le32(at + kAttributeLengthOffset);
    if (length < 16 || !record.has(at, length)) {
      break;
    }
    if (record.le8(at + kAttributeNonResidentOffset) != 0 && length >= kNonResidentHeaderBytes &&
        record.le64(at + kLowestVcnOffset) == 0) {
      uint64_t clusters = record.le64(at + kHighestVcnOffset) + 1;
      uint64_t allocated = record.le64(at + kAllocatedSizeOffset);
      if (clusters != 0 && allocated != 0 && allocated % clusters == 0 &&
          allocated / clusters % kSectorSize == 0) {
        int shift = clusterShift(allocated / clusters / kSectorSize);
        if (shift >= 0) {
          ++group.clusterVotes[shift];
        }
      }
    }
    at += length;
  }
}

RecordGroup* groupFor(VolumeEvidence& evidence, uint64_t base) {
  auto found = evidence.groupOfBase.find(base);
  if (found != evidence.groupOfBase.end()) {
    return &evidence.groups[found->second];
  }
  if (evidence.groups.size() >= kMaxGroups) {
    return nullptr;
  }
  evidence.groupOfBase.emplace(base, static_cast<uint32_t>(evidence.groups.size()));
  evidence.groups.push_back(RecordGroup{base, 0, 0, {}});
  return &evidence.groups.back();
}

// The system records whose streams tell something of their volume.
bool systemKind(uint64_t number, KeyKind* kind) {
  switch (number) {
    case 0:
      *kind = KeyKind::Mft;
      return true;
    case 1:
      *kind = KeyKind::Mirror;
      return true;
    case 2:
      *kind = KeyKind::LogFile;
      return true;
    case 6:
      *kind = KeyKind::Bitmap;
      return true;
    case 8:
      *kind = KeyKind::BadClusters;
      return true;
    case 10:
      *kind = KeyKind::UpCase;
      return true;
    default:
      return false;
  }
}

void noteKeyRecord(VolumeEvidence& evidence, uint64_t sector, uint64_t base, uint64_t number,
                   uint16_t flags, const uint8_t* record) {
  ByteView view{record, kEvidenceRecordBytes};
  KeyRecord key{sector, base, number, KeyKind::Directory, 0, 0, 0, 0};
  uint32_t attribute = 0;
  if ((flags & kRecordIsDirectory) != 0) {
    attribute = findNamed(view, kAttributeIndexAllocation, kStreamNameLength);
    uint32_t root = findNamed(view, kAttributeIndexRoot, kStreamNameLength);
    if (attribute == 0 || root == 0 || view.le8(root + kAttributeNonResidentOffset) != 0) {
      return;
    }
    uint64_t value = uint64_t{root} + view.le16(root + kResidentValueOffsetOffset);
    key.indexBlockBytes = view.le32(value + kIndexRootBlockBytesOffset);
    if (key.indexBlockBytes < kSectorSize) {
      return;
    }
  } else if (systemKind(number, &key.kind)) {
    uint32_t nameUnits = key.kind == KeyKind::BadClusters ? kStreamNameLength : 0;
    attribute = findNamed(view, kAttributeData, nameUnits);
    if (attribute == 0) {
      return;
    }
    if (key.kind == KeyKind::Bitmap || key.kind == KeyKind::BadClusters) {
      if (view.le8(attribute + kAttributeNonResidentOffset) == 0) {
        return;
      }
      key.dataBytes = view.le64(attribute + kDataSizeOffset);
      if (evidence.keys.size() < kMaxSightings) {
        evidence.keys.push_back(key);
      }
      return;
    }
  } else {
    return;
  }
  keepRuns(evidence, record, attribute, key);
  if (key.runCount != 0 && evidence.keys.size() < kMaxSightings) {
    evidence.keys.push_back(key);
  }
}

void noteRecord(VolumeEvidence& evidence, uint64_t sector, const uint8_t* bytes) {
  uint8_t record[kEvidenceRecordBytes];
  memcpy(record, bytes, kEvidenceRecordBytes);
  ByteView view{record, kEvidenceRecordBytes};
  uint32_t firstAttribute = view.le16(kFirstAttributeOffsetOffset);
  if (view.le16(kUpdateSequenceCountOffset) != kEvidenceRecordSectors + 1 ||
      firstAttribute < kMinFirstAttribute || firstAttribute >= kEvidenceRecordBytes ||
      !applyFixups(record, kEvidenceRecordBytes)) {
    return;
  }
  uint64_t number = view.le32(kRecordNumberOffset);
  uint16_t flags = view.le16(kRecordFlagsOffset);
  bool inUse = (flags & kRecordInUse) != 0;
  // Records formatted but never used carry no number of their own.
  if ((number == 0 && !inUse) || number > sector / kEvidenceRecordSectors) {
    return;
  }
  uint64_t base = sector - kEvidenceRecordSectors * number;
  RecordGroup* group = groupFor(evidence, base);
  if (group == nullptr) {
    return;
  }
  ++group->records;
  if (!inUse) {
    return;
  }
  if (number < 32) {
    group->systemMask |= uint32_t{1} << number;
  }
  voteClusterSizes(view, *group);
  if (number == 0 && evidence.recordZeros.size() < kMaxSightings) {
    evidence.recordZeros.push_back(sector);
  }
  noteKeyRecord(evidence, sector, base, number, flags, record);
}

uint32_t bitCount(uint32_t bits) {
  uint32_t count = 0;
  for (; bits != 0; bits &= bits - 1) {
    ++count;
  }
  return count;
}

// Evidence looked up the same way by every volume's vote.
struct SolveContext {
  const VolumeEvidence& evidence;
  std::vector<uint32_t> blocksByDirectory;  // indexes into indexBlocks, by directory number
  std::vector<uint64_t> candidateBases;     // sorted
};

SolveContext makeContext(const VolumeEvidence& evidence) {
  SolveContext context{evidence, {}, {}};
  context.blocksByDirectory.resize(evidence.indexBlocks.size());
  for (uint32_t i = 0; i < context.blocksByDirectory.size(); ++i) {
    context.blocksByDirectory[i] = i;
  }
  std::sort(context.blocksByDirectory.begin(), context.blocksByDirectory.end(),
            [&evidence](uint32_t a, uint32_t b) {
              return evidence.indexBlocks[a].directory < evidence.indexBlocks[b].directory;
            });
  for (const RecordGroup& group : evidence.groups) {
    if (holdsSystemRecords(group)) {
      context.candidateBases.push_back(group.base);
    }
  }
  std::sort(context.candidateBases.begin(), context.candidateBases.end());
  return context;
}

bool isCandidateBase(const SolveContext& context, uint64_t base) {
  return std::binary_search(context.candidateBases.begin(), context.candidateBases.end(), base);
}

// The key record belongs to the volume whose MFT starts at `base`: it lies
// in that first extent, or, outside every first extent, behind it and
// before the next.
bool belongs(const SolveContext& context, const KeyRecord& key, uint64_t base, uint64_t nextBase) {
  if (key.base == base) {
    return true;
  }
  return !isCandidateBase(context, key.base) && key.sector >= base && key.sector < nextBase;
}

// The start a pair gives for `clusterSectors`: A - L x cluster - within;
// false when that would lie before sector 0 or wraps.
bool pairStart(uint64_t sector, uint64_t lcn, uint64_t clusterSectors, uint64_t within,
               uint64_t* start) {
  if (lcn > (UINT64_MAX - within) / clusterSectors) {
    return false;
  }
  uint64_t offset = lcn * clusterSectors + within;
  if (offset > sector) {
    return false;
  }
  *start = sector - offset;
  return true;
}

const EvidenceRun* runAt(const VolumeEvidence& evidence, const KeyRecord& key, uint64_t vcn) {
  for (uint32_t i = 0; i < key.runCount; ++i) {
    const EvidenceRun& run = evidence.runs[key.firstRun + i];
    if (vcn >= run.vcn && vcn - run.vcn < run.length) {
      return &run;
    }
  }
  return nullptr;
}

// The starts every pair of one key record gives for `clusterSectors`.
void pairStarts(const SolveContext& context, const KeyRecord& key, uint64_t base,
                uint64_t clusterSectors, std::vector<uint64_t>& starts) {
  const VolumeEvidence& evidence = context.evidence;
  const EvidenceRun* first = runAt(evidence, key, 0);
  uint64_t start = 0;
  switch (key.kind) {
    case KeyKind::Mft:
      if (first != nullptr && key.sector == base &&
          pairStart(base, first->lcn, clusterSectors, 0, &start)) {
        starts.push_back(start);
      }
      return;
    case KeyKind::Mirror:
      for (uint64_t copy : evidence.recordZeros) {
        if (first != nullptr && copy != base &&
            pairStart(copy, first->lcn, clusterSectors, 0, &start)) {
          starts.push_back(start);
        }
      }
      return;
    case KeyKind::LogFile:
      for (uint64_t page : evidence.restartPages) {
        if (first == nullptr) {
          return;
        }
        if (pairStart(page, first->lcn, clusterSectors, 0, &start)) {
          starts.push_back(start);
        }
        if (first->length * clusterSectors >= 2 * kSecondRestartSectors &&
            pairStart(page, first->lcn, clusterSectors, kSecondRestartSectors, &start)) {
          starts.push_back(start);
        }
      }
      return;
    case KeyKind::UpCase:
      for (uint64_t table : evidence.upcaseTables) {
        if (first != nullptr && pairStart(table, first->lcn, clusterSectors, 0, &start)) {
          starts.push_back(start);
        }
      }
      return;
    case KeyKind::Directory: {
      auto byDirectory = [&evidence](uint32_t index, uint64_t number) {
        return evidence.indexBlocks[index].directory < number;
      };
      auto at = std::lower_bound(context.blocksByDirectory.begin(), context.blocksByDirectory.end(),
                                 key.number, byDirectory);
      uint64_t clusterBytes = clusterSectors * kSectorSize;
      // Blocks smaller than a cluster count their VCNs in 512-byte units.
      uint64_t vcnBytes = clusterBytes <= key.indexBlockBytes ? clusterBytes : kSectorSize;
      for (; at != context.blocksByDirectory.end(); ++at) {
        const IndexSighting& block = evidence.indexBlocks[*at];
        if (block.directory != key.number) {
          break;
        }
        if (block.vcn > UINT64_MAX / vcnBytes) {
          continue;
        }
        uint64_t offset = block.vcn * vcnBytes;
        const EvidenceRun* run = runAt(evidence, key, offset / clusterBytes);
        if (run == nullptr) {
          continue;
        }
        uint64_t lcn = run->lcn + (offset / clusterBytes - run->vcn);
        uint64_t within = offset % clusterBytes / kSectorSize;
        if (pairStart(block.sector, lcn, clusterSectors, within, &start)) {
          starts.push_back(start);
        }
      }
      return;
    }
    case KeyKind::Bitmap:
    case KeyKind::BadClusters:
      return;
  }
}

// The end the volume's records tell: $BadClus's $Bad spans the volume's
// clusters, whole ones, and the sectors of the last, partial one (with the
// backup boot sector) follow; $Bitmap's size bounds them.
void inferEnd(const SolveContext& context, uint64_t base, uint64_t nextBase, uint64_t rangeEnd,
              FoundVolume& volume) {
  uint64_t clusterBytes = uint64_t{volume.clusterSectors} * kSectorSize;
  const KeyRecord* bitmap = nullptr;
  for (const KeyRecord& key : context.evidence.keys) {
    if (!belongs(context, key, base, nextBase)) {
      continue;
    }
    if (key.kind == KeyKind::BadClusters && key.dataBytes % clusterBytes == 0 &&
        key.dataBytes / clusterBytes < UINT64_MAX / 2 / volume.clusterSectors) {
      volume.end = volume.start + (key.dataBytes / clusterBytes + 1) * volume.clusterSectors;
      volume.endSource = NumberSource::BadClusters;
      return;
    }
    if (key.kind == KeyKind::Bitmap && bitmap == nullptr) {
      bitmap = &key;
    }
  }
  if (bitmap != nullptr && bitmap->dataBytes < UINT64_MAX / 16 / volume.clusterSectors) {
    volume.end = volume.start + (bitmap->dataBytes * 8 + 1) * volume.clusterSectors;
    volume.endSource = NumberSource::Bitmap;
    return;
  }
  volume.end = rangeEnd;
  volume.endSource = NumberSource::RangeEnd;
}

bool solveWith(const SolveContext& context, uint64_t base, uint64_t nextBase, uint64_t rangeEnd,
               FoundVolume* volume) {
  const RecordGroup* group = groupAt(context.evidence, base);
  uint32_t bestCount = 0;
  uint32_t bestFormed = 0;
  uint32_t bestShift = 0;
  uint64_t bestStart = 0;
  std::vector<uint64_t> starts;
  for (uint32_t shift = 0; shift < kClusterShifts; ++shift) {
    uint64_t clusterSectors = uint64_t{1} << shift;
    starts.clear();
    for (const KeyRecord& key : context.evidence.keys) {
      if (belongs(context, key, base, nextBase)) {
        pairStarts(context, key, base, clusterSectors, starts);
      }
    }
    uint32_t formed = static_cast<uint32_t>(starts.size());
    // The MFT begins on a cluster of its volume.
    starts.erase(std::remove_if(starts.begin(), starts.end(),
                                [&](uint64_t start) {
                                  return start > base || (base - start) % clusterSectors != 0;
                                }),
                 starts.end());
    std::sort(starts.begin(), starts.end());
    for (size_t i = 0; i < starts.size();) {
      size_t j = i;
      while (j < starts.size() && starts[j] == starts[i]) {
        ++j;
      }
      uint32_t count = static_cast<uint32_t>(j - i);
      // Ties go to the size the attributes' allocated sizes agree on.
      bool better =
          count > bestCount || (count == bestCount && group != nullptr &&
                                group->clusterVotes[shift] > group->clusterVotes[bestShift]);
      if (better) {
        bestCount = count;
        bestFormed = formed;
        bestShift = shift;
        bestStart = starts[i];
      }
      i = j;
    }
  }
  if (bestCount == 0) {
    return false;
  }
  FoundVolume found{};
  found.start = bestStart;
  found.clusterSectors = uint32_t{1} << bestShift;
  found.mftOffset = base - bestStart;
  found.startSource = NumberSource::Records;
  found.clusterSource = NumberSource::Records;
  found.mftSource = NumberSource::Records;
  found.pairsAgreeing = bestCount;
  found.pairsFormed = bestFormed;
  found.recordsInPlace = group != nullptr ? group->records : 0;
  inferEnd(context, base, nextBase, rangeEnd, found);
  *volume = found;
  return true;
}

bool sameBoot(const BootSighting& a, const BootSighting& b) {
  return a.totalSectors == b.totalSectors && a.mftCluster == b.mftCluster &&
         a.clusterSectors == b.clusterSectors;
}

bool bootAt(const VolumeEvidence& evidence, uint64_t sector, const BootSighting& like) {
  for (const BootSighting& boot : evidence.boots) {
    if (boot.sector == sector && sameBoot(boot, like)) {
      return true;
    }
  }
  return false;
}

FoundVolume bootVolume(const BootSighting& boot, uint64_t start, NumberSource source) {
  FoundVolume volume{};
  volume.start = start;
  volume.end = start + boot.totalSectors + 1;
  volume.clusterSectors = boot.clusterSectors;
  volume.mftOffset = boot.mftCluster * boot.clusterSectors;
  volume.startSource = source;
  volume.endSource = source;
  volume.clusterSource = source;
  volume.mftSource = source;
  return volume;
}

// The volumes the boot sectors name. A boot sector at S is the volume's own
// first sector, or its backup in the volume's last sector, S - total on;
// the copy at the other end or the MFT's records in their place tell which.
void bootVolumes(const SolveContext& context, std::vector<FoundVolume>& volumes,
                 std::vector<uint64_t>& explained) {
  const VolumeEvidence& evidence = context.evidence;
  for (const BootSighting& boot : evidence.boots) {
    uint64_t mftOffset = boot.mftCluster * boot.clusterSectors;
    bool primary = (boot.sector <= UINT64_MAX - boot.totalSectors &&
                    bootAt(evidence, boot.sector + boot.totalSectors, boot)) ||
                   isCandidateBase(context, boot.sector + mftOffset);
    bool backupPossible = boot.sector >= boot.totalSectors;
    uint64_t backupStart = backupPossible ? boot.sector - boot.totalSectors : 0;
    FoundVolume volume;
    if (primary || !backupPossible) {
      volume = bootVolume(boot, boot.sector, NumberSource::BootSector);
    } else if (bootAt(evidence, backupStart, boot)) {
      continue;  // the first sector's copy names it
    } else if (isCandidateBase(context, backupStart + mftOffset)) {
      volume = bootVolume(boot, backupStart, NumberSource::BackupBootSector);
    } else {
      volume = bootVolume(boot, boot.sector, NumberSource::BootSector);
    }
    bool known = false;
    for (const FoundVolume& other : volumes) {
      known = known || other.start == volume.start;
    }
    if (!known) {
      volumes.push_back(volume);
      explained.push_back(volume.start + volume.mftOffset);
      explained.push_back(volume.start + boot.mirrorCluster * boot.clusterSectors);
    }
  }
}

// The sector of the MFT mirror the volume's record 1 names; 0 when none.
uint64_t mirrorSector(const SolveContext& context, uint64_t base, uint64_t nextBase,
                      const FoundVolume& volume) {
  for (const KeyRecord& key : context.evidence.keys) {
    if (key.kind == KeyKind::Mirror && belongs(context, key, base, nextBase)) {
      const EvidenceRun* first = runAt(context.evidence, key, 0);
      if (first != nullptr) {
        return volume.start + first->lcn * volume.clusterSectors;
      }
    }
  }
  return 0;
}

}  // namespace

void noteSector(VolumeEvidence& evidence, uint64_t sector, const uint8_t* bytes,
                uint32_t available) {
  ByteView view{bytes, available};
  uint32_t signature = view.le32(0);
  if (signature == kRecordSignature) {
    if (available >= kEvidenceRecordBytes) {
      noteRecord(evidence, sector, bytes);
    }
  } else if (signature == kIndexSignature) {
    noteIndexBlock(evidence, sector, view);
  } else if (signature == kRestartSignature) {
    if (evidence.restartPages.size() < kMaxSightings) {
      evidence.restartPages.push_back(sector);
    }
  } else if (view.le64(0) == kUpcaseStart) {
    if (isUpcaseTable(view.from(0, kSectorSize)) && evidence.upcaseTables.size() < kMaxSightings) {
      evidence.upcaseTables.push_back(sector);
    }
  } else if (view.le8(kOemIdOffset) == 'N' && isNtfsBootSector(view.from(0, kSectorSize))) {
    noteBootSector(evidence, sector, view);
  }
}

bool holdsSystemRecords(const RecordGroup& group) {
  return bitCount(group.systemMask & kSystemRecordMask) >= kMinSystemRecords;
}

const RecordGroup* groupAt(const VolumeEvidence& evidence, uint64_t base) {
  auto found = evidence.groupOfBase.find(base);
  return found != evidence.groupOfBase.end() ? &evidence.groups[found->second] : nullptr;
}

uint32_t votedClusterSectors(const RecordGroup& group) {
  uint32_t total = 0;
  uint32_t best = 0;
  for (uint32_t shift = 0; shift < kClusterShifts; ++shift) {
    total += group.clusterVotes[shift];
    if (group.clusterVotes[shift] > group.clusterVotes[best]) {
      best = shift;
    }
  }
  return group.clusterVotes[best] * 2 > total ? uint32_t{1} << best : 0;
}

bool solveGroup(const VolumeEvidence& evidence, uint64_t base, uint64_t nextBase, uint64_t rangeEnd,
                FoundVolume* volume) {
  SolveContext context = makeContext(evidence);
  return solveWith(context, base, nextBase, rangeEnd, volume);
}

std::vector<FoundVolume> inferVolumes(const VolumeEvidence& evidence, uint64_t rangeEnd) {
  SolveContext context = makeContext(evidence);
  std::vector<FoundVolume> volumes;
  std::vector<uint64_t> explained;
  bootVolumes(context, volumes, explained);
  struct Solved {
    FoundVolume volume;
    uint64_t base;
    uint64_t mirror;
  };
  std::vector<Solved> solved;
  const std::vector<uint64_t>& bases = context.candidateBases;
  for (size_t i = 0; i < bases.size(); ++i) {
    if (std::find(explained.begin(), explained.end(), bases[i]) != explained.end()) {
      continue;
    }
    uint64_t nextBase = i + 1 < bases.size() ? bases[i + 1] : UINT64_MAX;
    FoundVolume volume;
    if (solveWith(context, bases[i], nextBase, rangeEnd, &volume)) {
      solved.push_back(Solved{volume, bases[i], mirrorSector(context, bases[i], nextBase, volume)});
    }
  }
  // The MFT's mirror holds copies of its first records, and so looks like
  // a first extent of the same volume: the one its record 1 names goes.
  for (const Solved& one : solved) {
    bool drop = false;
    for (const Solved& other : solved) {
      if (&other == &one || other.volume.start != one.volume.start ||
          other.volume.clusterSectors != one.volume.clusterSectors) {
        continue;
      }
      if (other.mirror == one.base) {
        drop = true;  // this group is the other's mirror
      } else if (one.mirror != other.base &&
                 (other.volume.recordsInPlace > one.volume.recordsInPlace ||
                  (other.volume.recordsInPlace == one.volume.recordsInPlace &&
                   other.base < one.base))) {
        drop = true;  // two first extents of one volume: the larger stays
      }
    }
    bool known = false;
    for (const FoundVolume& volume : volumes) {
      known = known || volume.start == one.volume.start;
    }
    if (!drop && !known) {
      volumes.push_back(one.volume);
    }
  }
  std::sort(volumes.begin(), volumes.end(),
            [](const FoundVolume& a, const FoundVolume& b) { return a.start < b.start; });
  return volumes;
}
