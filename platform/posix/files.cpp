// Output files behind HANDLEs, the current directory, and the times and
// attribute bits of recovered files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/posix_internal.h"
#include "platform/unicode.h"

PosixCalls posixCalls = {::pread, ::write};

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
  result.tv_sec = static_cast<time_t>(static_cast<int64_t>(ticks / 10000000) - kSecondsFrom1601To1970);
  result.tv_nsec = static_cast<long>((ticks % 10000000) * 100);
  return result;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD /*shareMode*/, void* /*security*/,
                   DWORD disposition, DWORD /*flags*/, HANDLE /*templateFile*/) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string path = utf16ToUtf8(name);
  int fd;
  if ((access & GENERIC_WRITE) != 0 && disposition == CREATE_NEW) {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } else if (access == GENERIC_READ && disposition == OPEN_EXISTING) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (fd < 0) {
    failWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  return newHandle(fd, false, 0);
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
  size_t done = 0;
  while (done < count) {
    ssize_t put = posixCalls.write(handle->fd, static_cast<const char*>(buffer) + done, count - done);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failWithErrno();
    }
    done += static_cast<size_t>(put);
  }
  if (countWritten != nullptr) {
    *countWritten = static_cast<DWORD>(done);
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
      return gatherStreamBytes(*handle, nullptr, count) ? TRUE : FALSE;
    }
    if (!streamGoesBeside(*handle)) {
      return FALSE;
    }
  }
  // Output files only ever grow at their end: the new length is the hole.
  off_t position = lseek(handle->fd, 0, SEEK_CUR);
  if (position < 0) {
    return failWithErrno();
  }
  if (count > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(position)) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return FALSE;
  }
  off_t end = position + static_cast<off_t>(count);
  if (ftruncate(handle->fd, end) != 0 || lseek(handle->fd, end, SEEK_SET) < 0) {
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
  int result = close(posix->fd);
  free(posix);
  return result == 0 ? TRUE : failWithErrno();
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
  char* path = getcwd(nullptr, 0);
  if (path == nullptr) {
    failWithErrno();
    return 0;
  }
  std::u16string wide = utf8ToUtf16(path);
  free(path);
  if (wide.size() + 1 > bufferLength || buffer == nullptr) {
    return static_cast<DWORD>(wide.size() + 1);  // the size needed, terminator included
  }
  for (size_t i = 0; i < wide.size(); ++i) {
    buffer[i] = wide[i];
  }
  buffer[wide.size()] = 0;
  return static_cast<DWORD>(wide.size());
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
  return path != nullptr && chdir(path) == 0 ? TRUE : failWithErrno();
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
  return path != nullptr && chdir(utf16ToUtf8(path).c_str()) == 0 ? TRUE : failWithErrno();
}

BOOL CreateDirectoryW(LPCWSTR name, void* /*security*/) {
  return mkdir(utf16ToUtf8(name).c_str(), 0777) == 0 ? TRUE : failWithErrno();
}

BOOL SetFileTime(HANDLE file, const FILETIME* /*creation*/, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
  PosixHandle* handle = handleOf(file);
  if (handle == nullptr) {
    return FALSE;
  }
  // POSIX has no setter for the creation time; it is dropped.
  struct timespec times[2] = {timespecOf(lastAccess), timespecOf(lastWrite)};
  return futimens(handle->fd, times) == 0 ? TRUE : failWithErrno();
}

BOOL DeleteFileW(LPCWSTR name) {
  return unlink(utf16ToUtf8(name).c_str()) == 0 ? TRUE : failWithErrno();
}

bool existingFileStamp(LPCWSTR name, uint64_t* size, uint64_t* lastWrite) {
  struct stat info;
  if (lstat(utf16ToUtf8(name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
  *size = static_cast<uint64_t>(info.st_size);
  *lastWrite = static_cast<uint64_t>(info.st_mtim.tv_sec + kSecondsFrom1601To1970) * 10000000 +
               static_cast<uint64_t>(info.st_mtim.tv_nsec) / 100;
  return true;
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
  std::string path = utf16ToUtf8(name);
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    return failWithErrno();
  }
  BOOL result = TRUE;
  // Hidden, system and archive live where Wine and Samba look for them. The
  // attribute is set before a read-only file loses its write bits.
  constexpr DWORD kDosBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  if ((attributes & kDosBits) != 0) {
    char text[16];
    int length = snprintf(text, sizeof text, "0x%x", attributes);
    if (setxattr(path.c_str(), "user.DOSATTRIB", text, static_cast<size_t>(length), 0) != 0 &&
        errno != ENOTSUP) {
      result = failWithErrno();
    }
  }
  // A read-only directory stays writable, so that its children can be made.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 && S_ISREG(info.st_mode)) {
    if (chmod(path.c_str(), info.st_mode & 07555) != 0) {
      result = failWithErrno();
    }
  }
  return result;
}
