// Named streams of recovered files, for the Windows build: NTFS streams
// `name:stream`, or files beside where the output file system has none.
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/win32_internal.h"

namespace {

constexpr uint32_t kStreamPathUnits = 2 * 256 + 2;

// `name`, a colon, and `stream`: false when it does not fit.
bool joinName(const WCHAR* name, const WCHAR* stream, WCHAR* joined, uint32_t capacity) {
  uint32_t nameLength = wideLength(name);
  uint32_t streamLength = wideLength(stream);
  if (nameLength + 1 + streamLength + 1 > capacity) {
    return false;
  }
  memcpy(joined, name, nameLength * sizeof(WCHAR));
  joined[nameLength] = WIDE(':');
  memcpy(joined + nameLength + 1, stream, streamLength * sizeof(WCHAR));
  joined[nameLength + 1 + streamLength] = 0;
  return true;
}

bool copyName(const WCHAR* name, WCHAR* to, uint32_t capacity) {
  uint32_t length = wideLength(name);
  if (capacity == 0 || length + 1 > capacity) {
    return false;
  }
  memcpy(to, name, (length + 1) * sizeof(WCHAR));
  return true;
}

// Failures that mean the output file system has no named streams.
bool streamsRefused(DWORD reason) {
  return reason == ERROR_INVALID_NAME || reason == ERROR_NOT_SUPPORTED ||
         reason == ERROR_INVALID_PARAMETER || reason == ERROR_DIRECTORY;
}

}  // namespace

HANDLE createStream(const OutputDirectory* parent, HANDLE /*file*/, const WCHAR* name,
                    const WCHAR* stream, StreamPlace& place, WCHAR* besideName, uint32_t capacity) {
  WCHAR safeStream[256];
  if (!copyName(stream, safeStream, 256)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  makeSafeName(safeStream, 256);
  WCHAR path[kStreamPathUnits];
  if (!joinName(name, safeStream, path, kStreamPathUnits)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = createNewEntry(parent, path);
  if (handle != INVALID_HANDLE_VALUE || !streamsRefused(GetLastError())) {
    place = StreamPlace::Stream;
    return handle;
  }
  // No streams here: "name:stream" as a name of its own, the colon mapped.
  makeSafeName(path, kStreamPathUnits);
  if (!nameFits(path) || !copyName(path, besideName, capacity)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  place = StreamPlace::Beside;
  return createNewEntry(parent, path);
}

BOOL closeStream(HANDLE stream, StreamPlace& /*place*/, WCHAR* /*besideName*/,
                 uint32_t /*capacity*/) {
  return CloseHandle(stream);
}
