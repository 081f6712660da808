// Holes in recovered files, for the Windows build.
// <winioctl.h> needs the types of <windows.h> first.
#include "platform/platform.h"

#include <winioctl.h>

BOOL appendZeros(HANDLE file, uint64_t count) {
  // Marked sparse, NTFS keeps the new end as a hole; where the output file
  // system knows no holes the call fails and the zeros are allocated.
  DWORD returned = 0;
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  if (count > static_cast<uint64_t>(INT64_MAX)) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return FALSE;
  }
  LARGE_INTEGER move;
  move.QuadPart = static_cast<LONGLONG>(count);
  LARGE_INTEGER end;
  if (!SetFilePointerEx(file, move, &end, FILE_CURRENT)) {
    return FALSE;
  }
  return SetEndOfFile(file);
}
