// Output files behind HANDLEs: their content and times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/drive_reads.h"
#include "platform/posix/posix_internal.h"
#include "platform/unicode.h"

// Carries out writes, zero runs, time changes and closes on handles by trying up to three
// destinations in order: bytes gathered for a named stream, content kept in memory for later
// writing, then the descriptor itself. A write falls through to the next destination when the
// earlier one declines, and stops when it accepts or fails. The helpers that touch the descriptor
// return an errno value, which the callers put back into errno so that failWithErrno can turn it
// into the last-error code.
PosixCalls posixCalls = {::pread, ::write, ::pread, pageHeld};

namespace {

// The handle of an output file; null, with the reason set, for anything
// else. The drive is never written.
PosixHandle* outputHandleOf(HANDLE file) {
  PosixHandle* handle = handleOf(file);
  if (handle != nullptr && handle->drive) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return handle;
}

}  // namespace

// Splits the 64-bit tick count into whole seconds and a remainder, so the nanoseconds are never
// negative, even before 1970. For example, 116444736015000000 ticks give 11644473601 s, less the
// offset 1 s, and 5000000 ticks left over, 500000000 ns. A null time becomes UTIME_OMIT, which
// makes futimens leave that time alone.
struct timespec timespecOf(const FILETIME* time) {
  struct timespec result;
  if (time == nullptr) {
    result.tv_sec = 0;
    result.tv_nsec = UTIME_OMIT;
    return result;
  }
  // 100-nanosecond intervals since 1601-01-01; every u64 fits once divided.
  uint64_t ticks = (static_cast<uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
  result.tv_sec =
      static_cast<time_t>(static_cast<int64_t>(ticks / 10000000) - kSecondsFrom1601To1970);
  result.tv_nsec = static_cast<long>((ticks % 10000000) * 100);
  return result;
}

// One write may take only part of the bytes, so this goes on from `done` until all are taken. An
// interrupted call is repeated from the same place.
int writeWhole(int fd, const void* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t put = posixCalls.write(fd, static_cast<const char*>(bytes) + done, count - done);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    done += static_cast<size_t>(put);
  }
  return 0;
}

int growFile(int fd, uint64_t count) {
  // Output files only ever grow at their end: the new length is the hole.
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) {
    return errno;
  }
  // Checked before the addition, because a sum beyond INT64_MAX would overflow the signed off_t.
  if (count > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(position)) {
    return EFBIG;
  }
  off_t end = position + static_cast<off_t>(count);
  // ftruncate doesn't move the file position; without the seek the next write would land at the
  // start of the hole and not after it.
  if (ftruncate(fd, end) != 0 || lseek(fd, end, SEEK_SET) < 0) {
    return errno;
  }
  return 0;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* countWritten,
               void* /*overlapped*/) {
  if (countWritten != nullptr) {
    *countWritten = 0;
  }
  PosixHandle* handle = outputHandleOf(file);
  if (handle == nullptr) {
    return FALSE;
  }
  if (handle->stream != nullptr && !handle->stream->beside) {
    if (streamFits(*handle, count)) {
      if (!gatherStreamBytes(*handle, buffer, count)) {
        return FALSE;
      }
      if (countWritten != nullptr) {
        *countWritten = count;
      }
      return TRUE;
    }
    if (!streamGoesBeside(*handle)) {
      return FALSE;
    }
  }
  if (handle->kept != nullptr) {
    // Positive means the bytes were kept, negative that the call failed, and zero that they must
    // be written now.
    int kept = keepBytes(*handle, buffer, count);
    if (kept != 0) {
      if (kept > 0 && countWritten != nullptr) {
        *countWritten = count;
      }
      return kept > 0 ? TRUE : FALSE;
    }
  }
  roomForWriteNow(handle->fd, count);
  int error = writeWhole(handle->fd, buffer, count);
  if (error != 0) {
    errno = error;
    return failWithErrno();
  }
  if (countWritten != nullptr) {
    *countWritten = count;
  }
  return TRUE;
}

BOOL appendZeros(HANDLE file, uint64_t count) {
  PosixHandle* handle = outputHandleOf(file);
  if (handle == nullptr) {
    return FALSE;
  }
  if (handle->stream != nullptr && !handle->stream->beside) {
    if (streamFits(*handle, count)) {
      // A null buffer stands for `count` zero bytes, here and in keepBytes.
      return gatherStreamBytes(*handle, nullptr, count) ? TRUE : FALSE;
    }
    if (!streamGoesBeside(*handle)) {
      return FALSE;
    }
  }
  if (handle->kept != nullptr) {
    int kept = keepBytes(*handle, nullptr, count);
    if (kept != 0) {
      return kept > 0 ? TRUE : FALSE;
    }
  }
  roomForWriteNow(handle->fd, count);
  int error = growFile(handle->fd, count);
  if (error != 0) {
    errno = error;
    return failWithErrno();
  }
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  PosixHandle* posix = handleOf(handle);
  if (posix == nullptr) {
    return FALSE;
  }
  if (posix->stream != nullptr) {
    discardStream(posix);
    return TRUE;
  }
  if (posix->kept != nullptr) {
    closeKeptFile(*posix);
    free(posix);
    return TRUE;
  }
  if (posix->drive) {
    // Must come before close, since a read still under way could otherwise use a descriptor number
    // already given to another file.
    stopReadingAhead(handle);
  }
  int result = close(posix->fd);
  free(posix);
  return result == 0 ? TRUE : failWithErrno();
}

BOOL SetFileTime(HANDLE file, const FILETIME* /*creation*/, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
  PosixHandle* handle = handleOf(file);
  if (handle == nullptr) {
    return FALSE;
  }
  // POSIX has no setter for the creation time; it is dropped.
  struct timespec times[2] = {timespecOf(lastAccess), timespecOf(lastWrite)};
  if (handle->kept != nullptr) {
    if (keepTimes(*handle, times)) {
      return TRUE;
    }
    // Times that can't be kept are set through the descriptor below, so the kept state has to be
    // settled first.
    if (!settleOutputFile(*handle)) {
      return FALSE;
    }
  }
  return futimens(handle->fd, times) == 0 ? TRUE : failWithErrno();
}
