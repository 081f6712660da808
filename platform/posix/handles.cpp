// The HANDLEs of the POSIX build: an open drive or output file behind each.
#include <unistd.h>

#include <cstdlib>

#include "platform/posix/posix_internal.h"

HANDLE newHandle(int fd, bool drive, uint64_t driveSize) {
  PosixHandle* handle = static_cast<PosixHandle*>(malloc(sizeof(PosixHandle)));
  if (handle == nullptr) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  *handle = PosixHandle{fd, drive, 0, driveSize, nullptr, nullptr};
  return handle;
}

PosixHandle* handleOf(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<PosixHandle*>(handle);
}
