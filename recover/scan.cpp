#include "recover/scan.h"

#include <cstdio>
#include <cstring>

#include "ntfs/mft_map.h"
#include "ntfs/sector_buffer.h"
#include "recover/partition.h"
#include "recover/record_recovery.h"

namespace {

// Reads the 512 bytes of absolute `sector` into `buffer`. A read that ends
// early leaves zeros behind the bytes it delivered, so nothing of an earlier
// sector is tested again.
bool readSector(HANDLE drive, uint64_t sector, uint8_t* buffer) {
  uint64_t offset = sector * kSectorSize;
  LONG high = static_cast<LONG>(offset >> 32);
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(drive, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
    return false;
  }
  DWORD countRead = 0;
  if (!ReadFile(drive, buffer, kSectorSize, &countRead, nullptr)) {
    return false;
  }
  if (countRead < kSectorSize) {
    memset(buffer + countRead, 0, kSectorSize - countRead);
  }
  return true;
}

bool beginsWithFile(const uint8_t* sector) {
  return sector[0] == 'F' && sector[1] == 'I' && sector[2] == 'L' && sector[3] == 'E';
}

}  // namespace

int scanPartition(Partition& partition, HANDLE drive) {
  WCHAR outputRoot[MAX_PATH];
  DWORD rootLength = GetCurrentDirectoryW(MAX_PATH, outputRoot);
  if (rootLength == 0 || rootLength >= MAX_PATH) {
    // Without the root every record would land wherever the last one left
    // the current directory.
    if (rootLength != 0) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
    }
    return 0;
  }
  // Records named by number (parents, attribute lists) are placed through
  // the MFT's own map when record 0 still tells it.
  if (partition.mftMap.extents == nullptr && partition.firstSector < partition.endSector) {
    loadMftMap(partition, drive);
  }
  uint64_t sector = partition.firstSector;
  uint8_t buffer[kSectorSize];
  while (sector < partition.endSector) {
    if (skipIfCovered(partition, sector)) {
      continue;
    }
    if (!readSector(drive, sector, buffer)) {
      return 0;
    }
    if (beginsWithFile(buffer)) {
      SetCurrentDirectoryW(outputRoot);
      int goOn = recoverRecord(partition, sector, drive);
      fputc('\n', stdout);
      if (goOn == 0) {
        return 0;
      }
    }
    ++sector;
  }
  return 1;
}
