// Sector reads of the drive survey: one 512-byte sector at an absolute
// sector number, and the search for a drive's last sector.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The first sector whose byte position no longer fits a signed 64-bit file
// position; no read is attempted from here on.
constexpr uint64_t kSectorLimit = uint64_t{1} << 54;

// Reads the 512 bytes of absolute `sector` into `buffer` and, when
// `delivered` is given, stores how many bytes the drive delivered. A read
// that ends early leaves zeros behind the bytes it delivered. Returns false
// when the sector lies at or beyond kSectorLimit (ERROR_INVALID_PARAMETER),
// or when the drive cannot be positioned there or the read fails (the
// drive's last-error value).
bool readSector(HANDLE drive, uint64_t sector, uint8_t* buffer, DWORD* delivered = nullptr);

// Finds the drive's last sector, the highest one a read delivers bytes from,
// by doubling the sector number until a read fails and then halving the gap.
// It takes the drive's sectors as readable up to its end and unreadable from
// there on; a bad sector on the way makes it stop short. Returns false when
// sector 0 delivers nothing, or when sectors are still readable at the
// search's bound of 2^47 sectors.
bool findLastSector(HANDLE drive, uint64_t* lastSector);
