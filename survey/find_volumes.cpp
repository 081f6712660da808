#include "survey/find_volumes.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "survey/drive_sectors.h"

namespace {

// One read: 1 MiB, a size the drive and the page cache serve at full speed.
constexpr uint32_t kChunkSectors = 2048;
constexpr uint32_t kBufferAlignment = 4096;
constexpr uint64_t kRedrawMilliseconds = 250;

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
  double rate = elapsed != 0 ? done * 512.0 / 1048576.0 / (elapsed / 1000.0) : 0.0;
  char line[160];
  int length =
      snprintf(line, sizeof line,
               "%llu/%llu sectors (%.1f%%), %.1f MiB/s, %llu boot sectors, %llu groups "
               "of records",
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(status.total),
               percent, rate, static_cast<unsigned long long>(evidence.boots.size()),
               static_cast<unsigned long long>(evidence.groups.size()));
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
// A read that fails is made again one sector at a time, and the sectors
// that fail then are left as zeros, which note nothing.
uint32_t readChunk(HANDLE drive, uint64_t sector, uint32_t count, uint8_t* buffer) {
  DWORD got = 0;
  if (seekDrive(drive, sector * kSectorSize) &&
      readDrive(drive, buffer, count * kSectorSize, &got) && got != 0) {
    return got / kSectorSize * kSectorSize;
  }
  uint32_t delivered = 0;
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    DWORD one = 0;
    bool read = readSector(drive, sector + i, buffer + i * kSectorSize, &one);
    any = any || (read && one != 0);
    delivered = i + 1;
  }
  return any ? delivered * kSectorSize : 0;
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
  if (volume.start > UINT32_MAX || volume.end > UINT32_MAX || volume.mftOffset > UINT32_MAX) {
    printf("        (beyond the sectors a recovery run can take)\n");
    return;
  }
  printf("        recover with: tazzle %u %llu %llu %u %llu\n", static_cast<unsigned>(driveNumber),
         static_cast<unsigned long long>(volume.start), static_cast<unsigned long long>(volume.end),
         static_cast<unsigned>(volume.clusterSectors),
         static_cast<unsigned long long>(volume.mftOffset));
}

}  // namespace

uint64_t collectEvidence(HANDLE drive, uint64_t first, uint64_t limit, bool status,
                         VolumeEvidence& evidence) {
  if (limit > kSectorLimit) {
    limit = kSectorLimit;
  }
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
    uint32_t count =
        limit - sector < kChunkSectors ? static_cast<uint32_t>(limit - sector) : kChunkSectors;
    uint32_t bytes = readChunk(drive, sector, count, buffer);
    uint32_t delivered = bytes / kSectorSize;
    if (delivered == 0) {
      break;
    }
    // A record that begins in the last sector read is looked at again as
    // the first sector of the next read, where it can be seen whole.
    bool overlap = delivered == count && delivered > 1 && sector + delivered < limit;
    uint32_t looked = overlap ? delivered - 1 : delivered;
    for (uint32_t i = 0; i < looked; ++i) {
      const uint8_t* at = buffer + i * kSectorSize;
      // Most sectors begin with none of the signatures looked for.
      uint8_t head = at[0];
      if (head == 'F' || head == 'I' || head == 'R' || (head == 0 && at[2] == 1) || at[3] == 'N') {
        noteSector(evidence, sector + i, at, bytes - i * kSectorSize);
      }
    }
    sector += looked;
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
  if (wholeDrive) {
    uint64_t last = 0;
    first = 0;
    limit = findLastSector(drive, &last) ? last + 1 : 0;
  }
  VolumeEvidence evidence;
  uint64_t reached = collectEvidence(drive, first, limit, true, evidence);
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
