#include "survey/drive_sectors.h"

#include <cstring>

namespace {

// Beyond any drive there is; a drive still readable here has no end that
// the search can find.
constexpr uint64_t kSearchBound = uint64_t{1} << 47;

// True when a read of absolute `sector` delivers at least one byte. A read
// that succeeds with nothing (a file read at its end) counts as past the end.
bool delivers(HANDLE drive, uint64_t sector) {
  uint8_t buffer[kSectorSize];
  DWORD delivered = 0;
  return readSector(drive, sector, buffer, &delivered) && delivered > 0;
}

}  // namespace

bool readSector(HANDLE drive, uint64_t sector, uint8_t* buffer, DWORD* delivered) {
  memset(buffer, 0, kSectorSize);
  if (delivered != nullptr) {
    *delivered = 0;
  }
  if (sector >= kSectorLimit) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!seekDrive(drive, sector * kSectorSize)) {
    return false;
  }
  DWORD countRead = 0;
  if (readDrive(drive, buffer, kSectorSize, &countRead) == 0) {
    return false;
  }
  if (delivered != nullptr) {
    *delivered = countRead;
  }
  return true;
}

bool findLastSector(HANDLE drive, uint64_t* lastSector) {
  if (!delivers(drive, 0)) {
    return false;
  }
  // `readable` delivers and `beyond` does not; the last sector lies in
  // between, `readable` included.
  uint64_t readable = 0;
  uint64_t beyond = 1;
  while (delivers(drive, beyond)) {
    if (beyond == kSearchBound) {
      return false;
    }
    readable = beyond;
    beyond *= 2;
  }
  while (beyond - readable > 1) {
    uint64_t middle = readable + (beyond - readable) / 2;
    if (delivers(drive, middle)) {
      readable = middle;
    } else {
      beyond = middle;
    }
  }
  *lastSector = readable;
  return true;
}
