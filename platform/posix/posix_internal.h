// What the POSIX implementation of the platform operations shares inside
// platform/posix. May use POSIX headers; nothing outside platform/ sees it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"

// The raw system calls behind the platform operations, called through this
// table so that a test can make a chosen read or write fail or come up
// short without a failing disk.
struct PosixCalls {
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  // The reads of the read-ahead threads (platform/posix/read_ahead.cpp),
  // apart, so that a test sees them from their own threads.
  ssize_t (*aheadPread)(int fd, void* buffer, size_t count, off_t offset);
  // True when the system's cache holds the 4 KiB at `offset` (read into
  // `buffer`, without waiting for the disk): pageHeld.
  bool (*aheadHeld)(int fd, off_t offset, void* buffer);
};
bool pageHeld(int fd, off_t offset, void* buffer);
extern PosixCalls posixCalls;

struct PosixStream;
struct KeptFile;

// An open drive, output file or named stream behind a HANDLE.
struct PosixHandle {
  int fd;               // -1 for a stream whose bytes are still gathered
  bool drive;           // a raw drive: reads at `position`, bounded by `driveSize`
  uint64_t position;    // the byte position of the next read of a drive
  uint64_t driveSize;   // bytes of the drive (the image file or block device)
  PosixStream* stream;  // a named stream from createStream; null otherwise
  KeptFile* kept;       // an output file's writes kept for later; null: made at once
};

// A new handle for the open `fd`; INVALID_HANDLE_VALUE with
// ERROR_NOT_ENOUGH_MEMORY, `fd` closed, when no memory is left.
HANDLE newHandle(int fd, bool drive, uint64_t driveSize);

// The handle behind `handle`; null, with ERROR_INVALID_HANDLE, for null and
// INVALID_HANDLE_VALUE.
PosixHandle* handleOf(HANDLE handle);

// A named stream being written (platform/posix/streams.cpp): its bytes are
// gathered for an extended attribute until they go to a file beside.
struct PosixStream {
  int entryFd;             // the file it belongs to, or -1 (a directory: `entryPath`)
  int parentFd = -1;       // the directory holding the entry (a copy of its descriptor)
  std::string entryPath;   // the entry's name in that directory
  std::string attribute;   // user.DosStream.NAME:$DATA
  std::string besidePath;  // the file beside, when it comes to that
  std::u16string besideName;
  uint8_t* bytes = nullptr;  // the bytes gathered, room for the largest value
  size_t size = 0;
  bool beside = false;  // the bytes go to `fd`, the file beside
  DWORD failure = 0;    // why moving beside failed; the stream is then lost
};

// WriteFile and appendZeros on a stream: true when `count` more bytes
// still go into the gathered value; gatherStreamBytes then takes them
// (zeros for null `bytes`). Otherwise streamGoesBeside moves the stream to
// its file beside, where the writes go on as in any file.
bool streamFits(const PosixHandle& handle, uint64_t count);
bool gatherStreamBytes(PosixHandle& handle, const void* bytes, uint64_t count);
bool streamGoesBeside(PosixHandle& handle);

// CloseHandle of a stream that was not finished with closeStream: its bytes
// are dropped.
void discardStream(PosixHandle* handle);

// Writes all `count` bytes at the position of `fd` (posixCalls.write): 0,
// or the errno of the write that failed.
int writeWhole(int fd, const void* bytes, size_t count);

// Grows the file of `fd` by `count` zero bytes at its end, where its
// position stands: a hole where the file system keeps holes. 0, or errno
// (EFBIG past the largest offset).
int growFile(int fd, uint64_t count);

// Write-behind of output files (platform/posix/write_behind.cpp). A new
// output file is kept (its `kept` set) while write-behind runs.
void keepOutputFile(PosixHandle& handle);

// Keeps `count` more bytes (zeros for null `bytes`) of a kept file: 1. When
// they don't fit, what was kept is written at once and the handle writes
// directly from then on: 0, and the caller writes them; -1 when writing
// what was kept failed, the reason set.
int keepBytes(PosixHandle& handle, const void* bytes, uint64_t count);

// Keeps the times or attribute bits of a kept file; false when that can't
// be, and the caller settles the file and sets them at once.
bool keepTimes(PosixHandle& handle, const struct timespec times[2]);
bool keepAttributes(PosixHandle& handle, DWORD attributes);

// Writes what a kept file holds at once; it writes directly from then on.
// FALSE with the reason of the write that failed.
BOOL settleOutputFile(PosixHandle& handle);

// Hands a kept file to the writers, which make its steps and close it.
void closeKeptFile(PosixHandle& handle);

// createOutputFile through the writers: where `parent` allows it, the name
// is only looked up and reserved, and the file is made by a writer with
// its steps. 1: `*file` is the kept file's handle; -1: the name is taken
// (a file the writers are still to make included), ERROR_FILE_EXISTS set;
// 0: the caller makes the file at once.
int keepNewOutputFile(const OutputDirectory* parent, const std::string& name, HANDLE* file);

// True when `name` in `parent` is a file the writers are still to make: an
// entry of that name is there for whatever else would make one.
bool entryPending(const OutputDirectory* parent, const std::string& name);

// Waits until every file handed to the writers is written and closed.
void waitForWriteBehind();

// Before `count` bytes are written at once to the output file `fd` (a file
// beyond what is kept, or one written at once for want of room): when they
// may not fit beside what the writers still have to write, waits for the
// writers, so that the output fills in the order the files come.
void roomForWriteNow(int fd, uint64_t count);

// Gives the open output file `fd` the attribute bits of
// setOutputFileAttributes.
BOOL setFileAttributeBits(int fd, DWORD attributes);

// An open directory of the output tree.
struct OutputDirectory {
  int fd;
  mutable int8_t later;  // files may be made by the writers: 1 yes, 0 no, -1 not yet asked
  mutable dev_t device;  // the directory's identity, once `later` is known
  mutable ino_t inode;
};

// The Windows code nearest to an errno value. Values with no Windows
// counterpart are carried as kErrnoCodeBase + errno, so that writeSystemText
// can still give the system's text for them.
DWORD windowsCodeOfErrno(int error);
constexpr DWORD kErrnoCodeBase = 0x20000000;

// Sets the last-error value from errno and returns FALSE, for the failure
// path of an operation.
BOOL failWithErrno();

// A Windows time stamp as the timespec utimensat takes; UTIME_OMIT for null
// (that time stays as it is).
struct timespec timespecOf(const FILETIME* time);

// The path that drive number `number` names, or an empty text when there is
// no such drive.
std::string drivePath(uint32_t number);
