/*
 * Scans a range of a drive once for traces of NTFS volumes, then prints what can be inferred from
 * them. findVolumes settles the range, collectEvidence reads it in aligned chunks and hands likely
 * sectors to noteSector, and inferVolumes turns the gathered evidence into the volumes that
 * printVolume shows. The inference waits for the whole pass to end. Sector numbers here count 512
 * bytes, so findVolumes turns away drives of other sector sizes before the pass begins.
 */
#include "survey/find_volumes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "survey/drive_sectors.h"

namespace {

// One read: 1 MiB, a size the drive and the page cache serve at full speed.
constexpr uint32_t kChunkSectors = 2048;
constexpr uint32_t kBufferAlignment = 4096;
// Reads begin and end on blocks of the largest sector a drive has.
constexpr uint32_t kAlignSectors = kMaxSectorBytes / kSectorSize;
constexpr uint64_t kRedrawMilliseconds = 250;

// `first` and `total` are in sectors, the times in milliseconds. `width` is the length of the text
// last drawn, which the next draw or the erase has to cover with blanks.
struct StatusLine {
  bool shown;
  uint64_t first;
  uint64_t total;
  uint64_t startTime;
  uint64_t lastDraw;
  int width;
};

void drawStatus(StatusLine& status, uint64_t sector, const VolumeEvidence& evidence) {
  uint64_t now = monotonicMilliseconds();
  if (!status.shown || now - status.lastDraw < kRedrawMilliseconds) {
    return;
  }
  uint64_t done = sector - status.first;
  uint64_t elapsed = now - status.startTime;
  double percent = status.total != 0 ? 100.0 * done / status.total : 100.0;
  // 204800 sectors in 500 ms are 100 MiB in 0.5 s, so 200 MiB/s.
  double rate = elapsed != 0 ? done * 512.0 / 1048576.0 / (elapsed / 1000.0) : 0.0;
  char line[160];
  int length =
      snprintf(line, sizeof line,
               "%llu/%llu sectors (%.1f%%), %.1f MiB/s, %llu boot sectors, %llu groups "
               "of records",
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(status.total),
               percent, rate, static_cast<unsigned long long>(evidence.boots.size()),
               static_cast<unsigned long long>(evidence.groups.size()));
  // snprintf returns the length the whole text would have had, or a negative value on an error;
  // the padding needs the length that `line` really holds, at most 159.
  length = length < 0 ? 0 : length >= static_cast<int>(sizeof line) ? sizeof line - 1 : length;
  int pad = status.width > length ? status.width - length : 0;
  fprintf(stderr, "\r%s%*s", line, pad, "");
  fflush(stderr);
  status.width = length;
  status.lastDraw = now;
}

void eraseStatus(const StatusLine& status) {
  if (status.shown && status.width > 0) {
    fprintf(stderr, "\r%*s\r", status.width, "");
    fflush(stderr);
  }
}

// Reads `count` sectors from `sector` into `buffer`; the bytes delivered.
// A read that fails is made again one block of kAlignSectors at a time, and
// the blocks that fail then are left as zeros, which note nothing.
uint32_t readChunk(HANDLE drive, uint64_t sector, uint32_t count, uint8_t* buffer) {
  DWORD got = 0;
  if (seekDrive(drive, sector * kSectorSize) &&
      readDrive(drive, buffer, count * kSectorSize, &got) && got != 0) {
    // Only whole sectors count: 1000 bytes give 512, and fewer than 512 give 0.
    return got / kSectorSize * kSectorSize;
  }
  uint32_t delivered = 0;
  // Blocks are read whole, so `count` has to be a multiple of kAlignSectors, or the last block
  // would run past the sectors asked for; collectEvidence rounds it up.
  for (uint32_t i = 0; i < count; i += kAlignSectors) {
    uint8_t* block = buffer + i * kSectorSize;
    uint32_t blockBytes = kAlignSectors * kSectorSize;
    DWORD one = 0;
    if (seekDrive(drive, (sector + i) * kSectorSize) && readDrive(drive, block, blockBytes, &one) &&
        one != 0) {
      // Ends at the latest block that gave bytes, so failed blocks before it are included: when
      // the blocks at 0 and 16 are read and the one at 8 fails, the result is 12288 bytes with
      // zeros in the middle.
      delivered = i * kSectorSize + one / kSectorSize * kSectorSize;
    }
    if (one < blockBytes) {
      // The buffer is reused from read to read; old bytes left here would be noted under this
      // block's sector numbers.
      memset(block + one, 0, blockBytes - one);
    }
  }
  return delivered;
}

const char* sourceText(NumberSource source) {
  switch (source) {
    case NumberSource::BootSector:
      return "boot sector";
    case NumberSource::BackupBootSector:
      return "backup boot sector at the end";
    case NumberSource::Records:
      return "inferred from records";
    case NumberSource::BadClusters:
      return "inferred from records ($BadClus's size)";
    case NumberSource::Bitmap:
      return "inferred from records ($Bitmap's size, at most)";
    case NumberSource::RangeEnd:
      return "not found; the end of the sectors searched";
  }
  return "";
}

void printVolume(const FoundVolume& volume, uint32_t driveNumber) {
  printf("    %-15llu %-15llu %-15u %-15llu\n", static_cast<unsigned long long>(volume.start),
         static_cast<unsigned long long>(volume.end), static_cast<unsigned>(volume.clusterSectors),
         static_cast<unsigned long long>(volume.mftOffset));
  // startSource alone decides whether the pair counts are shown, for the start and for the cluster
  // size alike.
  bool fromPairs = volume.startSource == NumberSource::Records;
  printf("        start:        %s", sourceText(volume.startSource));
  if (fromPairs) {
    printf(" (%u of %u pairs agree)", static_cast<unsigned>(volume.pairsAgreeing),
           static_cast<unsigned>(volume.pairsFormed));
  }
  printf("\n        end:          %s\n", sourceText(volume.endSource));
  printf("        cluster size: %s", sourceText(volume.clusterSource));
  if (fromPairs) {
    printf(" (%u of %u pairs agree)", static_cast<unsigned>(volume.pairsAgreeing),
           static_cast<unsigned>(volume.pairsFormed));
  }
  printf("\n        MFT offset:   %s", sourceText(volume.mftSource));
  if (volume.mftSource == NumberSource::Records) {
    printf(" (%u records in place)", static_cast<unsigned>(volume.recordsInPlace));
  }
  printf("\n");
  printf("        recover with: tazzle %u %llu %llu %u %llu\n", static_cast<unsigned>(driveNumber),
         static_cast<unsigned long long>(volume.start), static_cast<unsigned long long>(volume.end),
         static_cast<unsigned>(volume.clusterSectors),
         static_cast<unsigned long long>(volume.mftOffset));
}

}  // namespace

uint64_t collectEvidence(HANDLE drive, uint64_t first, uint64_t limit, bool status,
                         VolumeEvidence& evidence) {
  uint64_t lastByte = sectorLimit(Disk(drive));
  // With 512-byte sectors the bound is 2^63 / 512 = 2^54, which keeps sector * kSectorSize a valid
  // signed file position.
  if (limit > lastByte) {
    limit = lastByte;
  }
  // The extra 4096 bytes make room for the shift to an aligned address, which is 1 to 4096 bytes:
  // an address already aligned moves by the full 4096.
  uint8_t* allocation =
      static_cast<uint8_t*>(malloc(kChunkSectors * kSectorSize + kBufferAlignment));
  if (allocation == nullptr) {
    return first;
  }
  // Raw drive reads want a buffer aligned to the sector, or more.
  uint8_t* buffer =
      allocation + (kBufferAlignment - reinterpret_cast<uintptr_t>(allocation) % kBufferAlignment);
  StatusLine line{
      status && standardErrorIsTerminal(), first, limit > first ? limit - first : 0, 0, 0, 0};
  line.startTime = monotonicMilliseconds();
  uint64_t sector = first;
  while (sector < limit) {
    // Every read begins and ends on a block of 4096 bytes, which a drive of
    // larger sectors asks for too.
    uint64_t readStart = sector - sector % kAlignSectors;
    uint64_t wanted = limit - readStart;
    // Rounds up to whole blocks: from readStart 1000 to limit 1010 is 10 sectors, read as 16.
    wanted += (kAlignSectors - wanted % kAlignSectors) % kAlignSectors;
    uint32_t count = wanted < kChunkSectors ? static_cast<uint32_t>(wanted) : kChunkSectors;
    uint32_t bytes = readChunk(drive, readStart, count, buffer);
    uint64_t delivered = bytes / kSectorSize;
    // Without a sector beyond those already looked at, the loop would ask for the same read
    // forever.
    if (readStart + delivered <= sector) {
      break;
    }
    // A record that begins in the last block read is looked at again in
    // the next read, where it can be seen whole.
    uint64_t lookEnd = readStart + delivered;
    // After a full read of 2048 sectors from 0, the look stops at 2040 and the next read starts
    // there. A lone block is not held back, as `sector` would then never advance.
    if (delivered == count && lookEnd < limit && delivered > kAlignSectors) {
      lookEnd -= kAlignSectors;
    }
    if (lookEnd > limit) {
      lookEnd = limit;
    }
    // Starts at `sector`, not readStart, so that sectors before `first` are left out and none is
    // noted twice.
    for (uint64_t at = sector; at < lookEnd; ++at) {
      uint32_t offset = static_cast<uint32_t>(at - readStart) * kSectorSize;
      const uint8_t* bytesAt = buffer + offset;
      // Most sectors begin with none of the signatures looked for.
      uint8_t head = bytesAt[0];
      // A sector that fails this test never reaches noteSector, so any new signature has to be let
      // through here too. The 'N' at byte 3 begins a boot sector's "NTFS" name.
      if (head == 'F' || head == 'I' || head == 'R' || (head == 0 && bytesAt[2] == 1) ||
          bytesAt[3] == 'N') {
        // The length runs on to the end of the delivered bytes, so a record of several sectors can
        // be seen whole.
        noteSector(evidence, at, bytesAt, bytes - offset);
      }
    }
    sector = lookEnd;
    drawStatus(line, sector, evidence);
  }
  eraseStatus(line);
  free(allocation);
  return sector;
}

int findVolumes(HANDLE drive, uint32_t driveNumber, bool wholeDrive, uint64_t first,
                uint64_t limit) {
  printf("Tazzle (NTFS) Version 0.7\n\n");
  printf(
      "    Start Sector    End Sector      Cluster Size    MFT Offset    \n"
      "==================================================================\n");
  printf("\nDrive: %u\n", static_cast<unsigned>(driveNumber));
  fflush(stdout);
  uint32_t sectorBytes = findSectorBytes(drive);
  if (sectorBytes != kSectorSize) {
    printf("tazzle: --find reads drives of 512-byte sectors; this one has %u-byte sectors.\n",
           static_cast<unsigned>(sectorBytes));
    return 2;
  }
  if (wholeDrive) {
    uint64_t last = 0;
    first = 0;
    // The last sector is inclusive, `limit` is not. When the search fails, the limit of 0 leaves
    // an empty range and the pass reads nothing.
    limit = findLastSector(Disk(drive), &last) ? last + 1 : 0;
  }
  VolumeEvidence evidence;
  uint64_t reached = collectEvidence(drive, first, limit, true, evidence);
  // Takes the sector reached, not `limit`, since a pass that ended early saw nothing beyond it.
  std::vector<FoundVolume> volumes = inferVolumes(evidence, reached);
  for (const FoundVolume& volume : volumes) {
    printVolume(volume, driveNumber);
  }
  if (volumes.empty()) {
    printf("tazzle: no NTFS volume found in sectors %llu to %llu.\n",
           static_cast<unsigned long long>(first), static_cast<unsigned long long>(reached));
    return 2;
  }
  return 0;
}
