// What the POSIX implementation of the platform operations shares inside
// platform/posix. May use POSIX headers; nothing outside platform/ sees it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"

// The raw system calls behind the platform operations, called through this
// table so that a test can make a chosen read or write fail or come up
// short without a failing disk.
struct PosixCalls {
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
};
extern PosixCalls posixCalls;

// An open drive or output file behind a HANDLE.
struct PosixHandle {
  int fd;
  bool drive;          // a raw drive: reads at `position`, bounded by `driveSize`
  uint64_t position;   // the byte position of the next read of a drive
  uint64_t driveSize;  // bytes of the drive (the image file or block device)
};

// A new handle for the open `fd`; INVALID_HANDLE_VALUE with
// ERROR_NOT_ENOUGH_MEMORY, `fd` closed, when no memory is left.
HANDLE newHandle(int fd, bool drive, uint64_t driveSize);

// The handle behind `handle`; null, with ERROR_INVALID_HANDLE, for null and
// INVALID_HANDLE_VALUE.
PosixHandle* handleOf(HANDLE handle);

// The Windows code nearest to an errno value. Values with no Windows
// counterpart are carried as kErrnoCodeBase + errno, so that writeSystemText
// can still give the system's text for them.
DWORD windowsCodeOfErrno(int error);
constexpr DWORD kErrnoCodeBase = 0x20000000;

// Sets the last-error value from errno and returns FALSE, for the failure
// path of an operation.
BOOL failWithErrno();

// The path that drive number `number` names, or an empty text when there is
// no such drive.
std::string drivePath(uint32_t number);
