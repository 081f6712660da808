// The logical sector size that a physical drive reports.
// <winioctl.h> needs the types of <windows.h> first.
// clang-format off
#include "platform/platform.h"
#include <winioctl.h>
// clang-format on

DWORD driveSectorBytes(HANDLE drive) {
  DISK_GEOMETRY_EX geometry;
  DWORD returned = 0;
  // The call fails for a file that stands in for a drive: it reports none.
  if (!DeviceIoControl(drive, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry,
                       sizeof geometry, &returned, nullptr) ||
      returned < sizeof geometry.Geometry) {
    return 0;
  }
  return geometry.Geometry.BytesPerSector;
}
