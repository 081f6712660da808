// The logical sector size that a block device reports.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "platform/posix/posix_internal.h"

DWORD driveSectorBytes(HANDLE drive) {
  if (drive == nullptr || drive == INVALID_HANDLE_VALUE) {
    return 0;
  }
  const PosixHandle* handle = static_cast<const PosixHandle*>(drive);
  struct stat info;
  if (!handle->drive || fstat(handle->fd, &info) != 0 || !S_ISBLK(info.st_mode)) {
    return 0;  // an image file says nothing of its sectors
  }
  int bytes = 0;
  if (ioctl(handle->fd, BLKSSZGET, &bytes) != 0 || bytes <= 0) {
    return 0;
  }
  return static_cast<DWORD>(bytes);
}
