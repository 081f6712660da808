#include "survey/drive_sectors.h"

#include <cstring>

#include "ntfs/byte_view.h"

namespace {

// Beyond any drive there is; a drive still readable here has no end that
// the search can find.
constexpr uint64_t kSearchBound = uint64_t{1} << 47;

// What the size search looks at. A GPT header: its signature and its own
// sector number. An NTFS boot sector: its OEM identifier and its bytes per
// sector. A master boot record: its four entries and its signature.
constexpr char kGptSignature[] = "EFI PART";
constexpr uint32_t kGptSignatureLength = 8;
constexpr uint32_t kGptMyLbaOffset = 0x18;  // u64
constexpr char kNtfsOemId[] = "NTFS    ";
constexpr uint32_t kOemIdOffset = 0x03;
constexpr uint32_t kOemIdLength = 8;
constexpr uint32_t kBytesPerSectorOffset = 0x0B;  // u16
constexpr uint32_t kEntriesOffset = 0x1BE;
constexpr uint32_t kEntrySize = 16;
constexpr uint32_t kEntryCount = 4;
constexpr uint32_t kEntryType = 0x04;         // u8
constexpr uint32_t kEntryFirstSector = 0x08;  // u32
constexpr uint32_t kEntrySectorCount = 0x0C;  // u32
constexpr uint8_t kTypeGptProtective = 0xEE;
constexpr uint32_t kTableSignatureOffset = 0x1FE;
constexpr uint16_t kTableSignature = 0xAA55;

// True when a read of absolute `sector` delivers at least one byte. A read
// that succeeds with nothing (a file read at its end) counts as past the end.
bool delivers(const Disk& disk, uint64_t sector) {
  uint8_t buffer[kMaxSectorBytes];
  DWORD delivered = 0;
  return readSector(disk, sector, buffer, &delivered) && delivered > 0;
}

// The first 512 bytes at byte `offset`; false when they can't be read.
bool readPiece(HANDLE drive, uint64_t offset, uint8_t* buffer) {
  return readSector(Disk{drive}, offset / kMinSectorBytes, buffer);
}

// True when the 512 bytes at byte `offset` begin a GPT header that names
// sector `lba` of `bytes` bytes as its own.
bool gptHeaderAt(HANDLE drive, uint64_t offset, uint64_t lba) {
  uint8_t buffer[kMinSectorBytes];
  ByteView header{buffer, kMinSectorBytes};
  return readPiece(drive, offset, buffer) &&
         memcmp(buffer, kGptSignature, kGptSignatureLength) == 0 &&
         header.le64(kGptMyLbaOffset) == lba;
}

// The bytes per sector of the NTFS boot sector at byte `offset`; 0 when
// there is none there.
uint32_t ntfsSectorBytesAt(HANDLE drive, uint64_t offset) {
  uint8_t buffer[kMinSectorBytes];
  if (!readPiece(drive, offset, buffer) ||
      memcmp(buffer + kOemIdOffset, kNtfsOemId, kOemIdLength) != 0) {
    return 0;
  }
  uint32_t bytes = ByteView{buffer, kMinSectorBytes}.le16(kBytesPerSectorOffset);
  return isSectorSize(bytes) ? bytes : 0;
}

// The sector size that the primary GPT header (sector 1) names; 0 when
// there is none.
uint32_t primaryGptSectorBytes(HANDLE drive) {
  for (uint32_t bytes = kMinSectorBytes; bytes <= kMaxSectorBytes; bytes *= 2) {
    if (gptHeaderAt(drive, bytes, 1)) {
      return bytes;
    }
  }
  return 0;
}

// The sector size that a backup GPT header in the drive's last sector
// names; 0 when there is none.
uint32_t backupGptSectorBytes(HANDLE drive) {
  uint64_t last = 0;
  if (!findLastSector(Disk{drive}, &last)) {
    return 0;
  }
  uint64_t driveBytes = (last + 1) * kMinSectorBytes;
  for (uint32_t bytes = kMinSectorBytes; bytes <= kMaxSectorBytes; bytes *= 2) {
    uint64_t sectors = driveBytes / bytes;
    if (sectors >= 2 && gptHeaderAt(drive, (sectors - 1) * bytes, sectors - 1)) {
      return bytes;
    }
  }
  return 0;
}

// The size of the sectors of the NTFS volume whose first sector is at
// sector `first` and whose last at sector `first` + `sectors` - 1 of that
// size: a size above 512 under which the boot sector there, or its backup
// at the end, counts in sectors of that size; 0 when none does.
uint32_t volumeSectorBytes(HANDLE drive, uint64_t first, uint64_t sectors) {
  for (uint32_t bytes = kMaxSectorBytes; bytes > kMinSectorBytes; bytes /= 2) {
    if (ntfsSectorBytesAt(drive, first * bytes) == bytes ||
        (sectors > 1 && ntfsSectorBytesAt(drive, (first + sectors - 1) * bytes) == bytes)) {
      return bytes;
    }
  }
  return 0;
}

// The sector size under which an entry of the master boot record `table`
// leads to an NTFS volume counting in sectors of that size (its boot sector
// or the backup in its last sector); 0 when no entry does for a size above
// 512. `protective` tells whether an entry is a GPT's protective one (type
// 0xEE).
uint32_t mbrSectorBytes(HANDLE drive, ByteView table, bool* protective) {
  *protective = false;
  if (table.le16(kTableSignatureOffset) != kTableSignature) {
    return 0;
  }
  for (uint32_t i = 0; i < kEntryCount; ++i) {
    ByteView entry = table.from(kEntriesOffset + i * kEntrySize, kEntrySize);
    uint64_t firstSector = entry.le32(kEntryFirstSector);
    *protective = *protective || entry.le8(kEntryType) == kTypeGptProtective;
    if (entry.le8(kEntryType) == 0 || firstSector == 0) {
      continue;
    }
    if (uint32_t bytes = volumeSectorBytes(drive, firstSector, entry.le32(kEntrySectorCount))) {
      return bytes;
    }
  }
  return 0;
}

// The size above 512 under which the drive's last sector holds the backup
// boot sector of a volume that counts in sectors of that size, as a volume
// without a partition table keeps it; 0 when none does.
uint32_t lastSectorBytes(HANDLE drive) {
  uint64_t last = 0;
  if (!findLastSector(Disk{drive}, &last)) {
    return 0;
  }
  uint64_t driveBytes = (last + 1) * kMinSectorBytes;
  for (uint32_t bytes = kMaxSectorBytes; bytes > kMinSectorBytes; bytes /= 2) {
    if (driveBytes >= bytes &&
        ntfsSectorBytesAt(drive, driveBytes / bytes * bytes - bytes) == bytes) {
      return bytes;
    }
  }
  return 0;
}

}  // namespace

bool isSectorSize(uint64_t bytes) {
  return bytes >= kMinSectorBytes && bytes <= kMaxSectorBytes && (bytes & (bytes - 1)) == 0;
}

uint64_t sectorLimit(const Disk& disk) { return kByteLimit / disk.sectorBytes; }

bool readSector(const Disk& disk, uint64_t sector, uint8_t* buffer, DWORD* delivered) {
  memset(buffer, 0, disk.sectorBytes);
  if (delivered != nullptr) {
    *delivered = 0;
  }
  if (sector >= sectorLimit(disk)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!seekDrive(disk.handle, sector * disk.sectorBytes)) {
    return false;
  }
  DWORD countRead = 0;
  if (readDrive(disk.handle, buffer, disk.sectorBytes, &countRead) == 0) {
    return false;
  }
  if (delivered != nullptr) {
    *delivered = countRead;
  }
  return true;
}

bool findLastSector(const Disk& disk, uint64_t* lastSector) {
  if (!delivers(disk, 0)) {
    return false;
  }
  // `readable` delivers and `beyond` does not; the last sector lies in
  // between, `readable` included.
  uint64_t readable = 0;
  uint64_t beyond = 1;
  while (delivers(disk, beyond)) {
    if (beyond == kSearchBound) {
      return false;
    }
    readable = beyond;
    beyond *= 2;
  }
  while (beyond - readable > 1) {
    uint64_t middle = readable + (beyond - readable) / 2;
    if (delivers(disk, middle)) {
      readable = middle;
    } else {
      beyond = middle;
    }
  }
  *lastSector = readable;
  return true;
}

uint32_t findSectorBytes(HANDLE drive) {
  DWORD reported = driveSectorBytes(drive);
  if (isSectorSize(reported)) {
    return reported;
  }
  uint8_t first[kMinSectorBytes];
  if (!readPiece(drive, 0, first)) {
    return kMinSectorBytes;
  }
  if (uint32_t bytes = ntfsSectorBytesAt(drive, 0)) {
    return bytes;
  }
  if (uint32_t bytes = primaryGptSectorBytes(drive)) {
    return bytes;
  }
  bool protective = false;
  if (uint32_t bytes = mbrSectorBytes(drive, ByteView{first, kMinSectorBytes}, &protective)) {
    return bytes;
  }
  if (uint32_t bytes = protective ? backupGptSectorBytes(drive) : 0) {
    return bytes;
  }
  if (uint32_t bytes = lastSectorBytes(drive)) {
    return bytes;
  }
  return kMinSectorBytes;
}
