// The system's own reads of a drive, under the drive cache
// (platform/drive_cache.cpp): one implementation for each system, in
// platform/posix/drives.cpp and platform/win32/drives.cpp. Nothing outside
// platform/ calls them; the common code reads through seekDrive and
// readDrive.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Sets the drive's read position to byte `offset` from its start. False
// with the system's reason (ERROR_INVALID_PARAMETER for a position a drive
// can't have).
bool positionDrive(HANDLE drive, uint64_t offset);

// Reads up to `count` bytes at the drive's read position and moves it on by
// what was read, as the system does: `*countRead` bytes came. FALSE with
// the system's reason on a failed read.
BOOL readDriveHere(HANDLE drive, void* buffer, DWORD count, DWORD* countRead);

// Has the bytes of `drive` from `offset` up to `limit`, which the reads to
// come take in turn, read a few MiB ahead of them into the system's cache
// (POSIX, platform/posix/read_ahead.cpp); nothing on Windows, whose raw
// disks are read past any cache. Never reads at or beyond `limit`.
void readDriveAhead(HANDLE drive, uint64_t offset, uint64_t limit);

// Ends the read-ahead of `drive`, if any, before it is closed: no read of it
// is made after.
void stopReadingAhead(HANDLE drive);
