// Named streams of recovered files on a POSIX file system, the way Samba's
// streams_xattr keeps them: the extended attribute user.DosStream.NAME:$DATA
// holds the stream's bytes and one NUL. A stream the file system will not
// take as an attribute (none for users, a value beyond what it holds, a
// name too long) goes to a file of its own beside the entry, "name:stream".
//
// The bytes are gathered in memory up to the largest value an attribute can
// have (64 KiB with its NUL) and stored when the stream is closed; a
// longer stream goes to the file beside as soon as it grows past that.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/posix/posix_internal.h"
#include "platform/unicode.h"

namespace {

constexpr size_t kMaxValueBytes = 65536;  // of an extended attribute, the NUL included
constexpr size_t kMaxStreamBytes = kMaxValueBytes - 1;
constexpr uint32_t kNameUnits = 2 * 256 + 2;

bool copyWide(const std::u16string& text, WCHAR* to, uint32_t capacity) {
  if (capacity == 0 || text.size() + 1 > capacity) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    to[i] = text[i];
  }
  to[text.size()] = 0;
  return true;
}

// The attribute refusals that mean "not as an attribute here" rather than
// a failing disk.
bool attributeRefused(int error) {
  return error == E2BIG || error == ENOSPC || error == ERANGE || error == ENOTSUP ||
         error == EOPNOTSUPP || error == EPERM || error == EACCES || error == EDQUOT;
}

// Moves the stream to its file beside the entry: creates it, writes what was
// gathered, and takes further writes there.
bool goBeside(PosixHandle& handle) {
  PosixStream& stream = *handle.stream;
  int fd = openat(stream.parentFd, stream.besidePath.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    failWithErrno();
    stream.failure = GetLastError();
    return false;
  }
  handle.fd = fd;
  stream.beside = true;
  size_t done = 0;
  while (done < stream.size) {
    ssize_t put = posixCalls.write(fd, stream.bytes + done, stream.size - done);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      failWithErrno();
      stream.failure = GetLastError();
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

void releaseStream(PosixHandle* handle) {
  if (handle->fd >= 0) {
    close(handle->fd);
  }
  if (handle->stream->parentFd >= 0) {
    close(handle->stream->parentFd);
  }
  free(handle->stream->bytes);
  delete handle->stream;
  free(handle);
}

}  // namespace

bool streamFits(const PosixHandle& handle, uint64_t count) {
  return !handle.stream->beside && count <= kMaxStreamBytes - handle.stream->size;
}

void discardStream(PosixHandle* handle) { releaseStream(handle); }

bool gatherStreamBytes(PosixHandle& handle, const void* bytes, uint64_t count) {
  PosixStream& stream = *handle.stream;
  if (stream.bytes == nullptr) {
    stream.bytes = static_cast<uint8_t*>(malloc(kMaxValueBytes));
    if (stream.bytes == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
  }
  if (bytes != nullptr) {
    memcpy(stream.bytes + stream.size, bytes, static_cast<size_t>(count));
  } else {
    memset(stream.bytes + stream.size, 0, static_cast<size_t>(count));
  }
  stream.size += static_cast<size_t>(count);
  return true;
}

bool streamGoesBeside(PosixHandle& handle) { return goBeside(handle); }

HANDLE createStream(const OutputDirectory* parent, HANDLE file, const WCHAR* name,
                    const WCHAR* stream, StreamPlace& place, WCHAR* besideName, uint32_t capacity) {
  if (parent == nullptr || name == nullptr || stream == nullptr || stream[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  WCHAR safeStream[256];
  uint32_t streamLength = wideLength(stream);
  uint32_t nameLength = wideLength(name);
  if (streamLength > 255 || nameLength > 255) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  memcpy(safeStream, stream, (streamLength + 1) * sizeof(WCHAR));
  makeSafeName(safeStream, 256);
  WCHAR beside[kNameUnits];
  memcpy(beside, name, nameLength * sizeof(WCHAR));
  beside[nameLength] = u':';
  uint32_t safeLength = wideLength(safeStream);
  memcpy(beside + nameLength + 1, safeStream, (safeLength + 1) * sizeof(WCHAR));
  makeSafeName(beside, kNameUnits);
  PosixHandle* handle = static_cast<PosixHandle*>(malloc(sizeof(PosixHandle)));
  PosixStream* state = new (std::nothrow) PosixStream;
  if (handle == nullptr || state == nullptr) {
    free(handle);
    delete state;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  *handle = PosixHandle{-1, false, 0, 0, state, nullptr};
  state->parentFd = fcntl(parent->fd, F_DUPFD_CLOEXEC, 0);
  if (state->parentFd < 0) {
    failWithErrno();
    free(handle);
    delete state;
    return INVALID_HANDLE_VALUE;
  }
  PosixHandle* entry = static_cast<PosixHandle*>(file);
  // The stream's file must be there, and the names beside it known.
  if (entry != nullptr && entry != INVALID_HANDLE_VALUE && !settleOutputFile(*entry)) {
    DWORD reason = GetLastError();
    close(state->parentFd);
    free(handle);
    delete state;
    SetLastError(reason);
    return INVALID_HANDLE_VALUE;
  }
  waitForWriteBehind();
  state->entryFd = entry != nullptr && entry != INVALID_HANDLE_VALUE ? entry->fd : -1;
  state->entryPath = utf16ToUtf8(name);
  state->attribute = "user.DosStream." + utf16ToUtf8(safeStream) + ":$DATA";
  state->besidePath = utf16ToUtf8(beside);
  state->besideName = std::u16string(beside, beside + wideLength(beside));
  place = StreamPlace::Stream;
  if (besideName != nullptr && capacity != 0) {
    besideName[0] = 0;
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL closeStream(HANDLE stream, StreamPlace& place, WCHAR* besideName, uint32_t capacity) {
  PosixHandle* handle = static_cast<PosixHandle*>(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || handle->stream == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  PosixStream& state = *handle->stream;
  if (state.failure != 0) {
    DWORD failure = state.failure;
    releaseStream(handle);
    SetLastError(failure);
    return FALSE;
  }
  bool stored = true;
  if (!state.beside) {
    if (!gatherStreamBytes(*handle, nullptr, 0)) {
      releaseStream(handle);
      return FALSE;
    }
    state.bytes[state.size] = 0;  // the NUL behind the bytes
    // A directory is opened from its parent for this, never through a link.
    int entry = state.entryFd >= 0 ? state.entryFd
                                   : openat(state.parentFd, state.entryPath.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int result = entry < 0 ? -1
                           : fsetxattr(entry, state.attribute.c_str(), state.bytes, state.size + 1,
                                       XATTR_CREATE);
    if (entry >= 0 && entry != state.entryFd) {
      int error = errno;
      close(entry);
      errno = error;
    }
    if (result != 0) {
      int error = errno;
      stored = attributeRefused(error) ? goBeside(*handle) : (failWithErrno(), false);
    }
  }
  if (state.beside) {
    place = StreamPlace::Beside;
    if (besideName != nullptr) {
      copyWide(state.besideName, besideName, capacity);
    }
  }
  DWORD reason = GetLastError();
  bool closed = handle->fd < 0 || close(handle->fd) == 0;
  if (!closed && stored) {
    failWithErrno();
    stored = false;
  } else {
    SetLastError(stored ? ERROR_SUCCESS : reason);
  }
  handle->fd = -1;
  releaseStream(handle);
  return stored ? TRUE : FALSE;
}
