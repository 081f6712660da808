// Times of output directories and links in the output tree on Windows. A
// link is its reparse point set again: on the file the run made, or on a
// directory made in the file's place. NTFS takes a junction from anyone
// who may write the directory, a symbolic link only with the right to
// make one enabled in the token (developer mode opens CreateSymbolicLinkW
// alone, which builds reparse data of its own and which Wine does not
// implement).
#include <cstdlib>

// <winioctl.h> needs the types of <windows.h> first.
// clang-format off
#include "platform/platform.h"
#include "platform/win32/win32_internal.h"
#include <winioctl.h>
// clang-format on

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

BOOL setReparsePoint(HANDLE handle, const uint8_t* reparse, DWORD reparseBytes) {
  DWORD returned = 0;
  return DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, const_cast<uint8_t*>(reparse),
                         reparseBytes, nullptr, 0, &returned, nullptr);
}

// The directory link: the empty file's place taken by a directory that
// gets the reparse point. FALSE with the reason, the empty file made again
// in `file` when it can be.
BOOL makeDirectoryLink(WCHAR* path, HANDLE& file, const uint8_t* reparse, DWORD reparseBytes,
                       const FILETIME* creation, const FILETIME* lastAccess,
                       const FILETIME* lastWrite) {
  CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
  DWORD reason = ERROR_SUCCESS;
  if (!DeleteFileW(path) || !CreateDirectoryW(path, nullptr)) {
    reason = GetLastError();
  } else {
    HANDLE directory =
        CreateFileW(path, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (directory != INVALID_HANDLE_VALUE && setReparsePoint(directory, reparse, reparseBytes)) {
      SetFileTime(directory, creation, lastAccess, lastWrite);
      CloseHandle(directory);
      return TRUE;
    }
    reason = GetLastError();
    if (directory != INVALID_HANDLE_VALUE) {
      CloseHandle(directory);
    }
    RemoveDirectoryW(path);
  }
  file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  SetLastError(reason);
  return FALSE;
}

}  // namespace

BOOL setOutputDirectoryTimes(const OutputDirectory* directory, const FILETIME* creation,
                             const FILETIME* lastAccess, const FILETIME* lastWrite) {
  // The run's own handle reads attributes only: the times take one that
  // writes them, opened on the same path without following a reparse point.
  HANDLE handle = CreateFileW(outputDirectoryPath(directory), FILE_WRITE_ATTRIBUTES, kShareAll,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return FALSE;
  }
  BOOL result = SetFileTime(handle, creation, lastAccess, lastWrite);
  DWORD reason = GetLastError();
  CloseHandle(handle);
  SetLastError(reason);
  return result;
}

bool existingLink(const OutputDirectory* parent, const WCHAR* name) {
  WCHAR* path = outputEntryPath(parent, name);
  DWORD attributes = path != nullptr ? GetFileAttributesW(path) : INVALID_FILE_ATTRIBUTES;
  free(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

BOOL makeOutputLink(const OutputDirectory* parent, const WCHAR* name, HANDLE& file,
                    const WCHAR* /*target*/, bool directory, const uint8_t* reparse,
                    DWORD reparseBytes, const FILETIME* creation, const FILETIME* lastAccess,
                    const FILETIME* lastWrite) {
  if (reparseBytes == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);  // a target that means nothing on Windows
    return FALSE;
  }
  if (!directory) {
    if (!setReparsePoint(file, reparse, reparseBytes)) {
      return FALSE;  // the empty file stays, for the text
    }
    SetFileTime(file, creation, lastAccess, lastWrite);
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    return TRUE;
  }
  WCHAR* path = outputEntryPath(parent, name);
  if (path == nullptr) {
    return FALSE;
  }
  BOOL result =
      makeDirectoryLink(path, file, reparse, reparseBytes, creation, lastAccess, lastWrite);
  DWORD reason = GetLastError();
  free(path);
  SetLastError(reason);
  return result;
}
