// Physical drives, for the Windows build: opened by their device name and
// read through the file pointer.
#include "platform/drive_reads.h"
#include "platform/platform.h"

HANDLE openDrive(uint32_t number) {
  WCHAR name[32];
  wsprintfW(name, L"\\\\.\\PhysicalDrive%u", number);
  // A drive is only ever read.
  return CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool positionDrive(HANDLE drive, uint64_t offset) {
  LONG high = static_cast<LONG>(offset >> 32);
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(drive, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
  return !(low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS);
}

BOOL readDriveHere(HANDLE drive, void* buffer, DWORD count, DWORD* countRead) {
  return ReadFile(drive, buffer, count, countRead, nullptr);
}
