// Sector reads of the drive survey: one sector of the drive's own size at an
// absolute sector number, the search for a drive's last sector, and the
// size of a drive's sectors.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The sector sizes the survey knows: powers of two from 512 to 4096 bytes.
constexpr uint32_t kMinSectorBytes = kSectorSize;
constexpr uint32_t kMaxSectorBytes = 4096;

// The first byte position that no longer fits a signed 64-bit file
// position; no read is attempted from here on.
constexpr uint64_t kByteLimit = uint64_t{1} << 63;

// A drive as the survey reads it: its handle and the bytes of one of its
// sectors. Made from a bare handle, it reads sectors of 512 bytes.
struct Disk {
  HANDLE handle;
  uint32_t sectorBytes;

  Disk(HANDLE drive, uint32_t bytes = kMinSectorBytes) : handle(drive), sectorBytes(bytes) {}
};

// True for the sector sizes the survey knows.
bool isSectorSize(uint64_t bytes);

// The first sector of `disk` whose byte position reaches kByteLimit.
uint64_t sectorLimit(const Disk& disk);

// Reads the sectorBytes bytes of absolute `sector` into `buffer` (room for
// that many) and, when `delivered` is given, stores how many bytes the
// drive delivered. A read that ends early leaves zeros behind the bytes it
// delivered. Returns false when the sector lies at or beyond sectorLimit
// (ERROR_INVALID_PARAMETER), or when the drive cannot be positioned there
// or the read fails (the drive's last-error value).
bool readSector(const Disk& disk, uint64_t sector, uint8_t* buffer, DWORD* delivered = nullptr);

// Finds the drive's last sector, the highest one a read delivers bytes from,
// by doubling the sector number until a read fails and then halving the gap.
// It takes the drive's sectors as readable up to its end and unreadable from
// there on; a bad sector on the way makes it stop short. Returns false when
// sector 0 delivers nothing, or when sectors are still readable at the
// search's bound of 2^47 sectors.
bool findLastSector(const Disk& disk, uint64_t* lastSector);

// The size of the drive's sectors: what the system reports for a device;
// for an image file, what its contents say: an NTFS boot sector at the
// start (its bytes per sector), a GUID partition table header in the second
// sector of 512, 1024, 2048 or 4096 bytes, a master boot record whose entry
// leads to an NTFS boot sector (or its backup in the partition's last
// sector) that counts in sectors of the size that places it, a backup GPT
// header in the last sector, or the backup boot sector of a volume without
// a table there. 512 when nothing says: an image whose boot sectors and
// tables are all gone reads as sectors of 512 bytes.
uint32_t findSectorBytes(HANDLE drive);
