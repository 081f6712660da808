// The output tree on Windows. Each directory is held open by a handle
// (without FILE_SHARE_DELETE, so it can't be renamed or removed under the
// run) together with its full path in the "\\?\" form, which takes names
// exactly as given and paths of any length. A directory below the root is
// opened with FILE_FLAG_OPEN_REPARSE_POINT and taken only when it is a
// directory that is no reparse point (a junction, a symbolic link) and whose
// path on its volume, as the system gives it for the handle, lies directly
// in its parent's: Wine shows a POSIX symbolic link as a plain directory,
// but gives the path it leads to.
#include <cstdlib>
#include <cwchar>

// <winioctl.h> needs the types of <windows.h> first.
// clang-format off
#include "platform/platform.h"
#include "platform/win32/win32_internal.h"
#include <winioctl.h>
// clang-format on

struct OutputDirectory {
  HANDLE handle;
  WCHAR* path;       // "\\?\C:\out\a", no trailing backslash; entries go behind "\"
  WCHAR* finalPath;  // its path on its volume as the system gives it; null when it gives none
};

namespace {

constexpr DWORD kDirectoryShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

WCHAR* copyText(const WCHAR* text, size_t length) {
  WCHAR* copy = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
  if (copy != nullptr) {
    wmemcpy(copy, text, length);
    copy[length] = 0;
  }
  return copy;
}

}  // namespace

WCHAR* outputEntryPath(const OutputDirectory* parent, const WCHAR* name) {
  size_t base = wcslen(parent->path);
  size_t length = wcslen(name);
  WCHAR* path = static_cast<WCHAR*>(malloc((base + 1 + length + 1) * sizeof(WCHAR)));
  if (path == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  wmemcpy(path, parent->path, base);
  path[base] = L'\\';
  wmemcpy(path + base + 1, name, length + 1);
  return path;
}

const WCHAR* outputDirectoryPath(const OutputDirectory* directory) { return directory->path; }

namespace {

// The path of an open handle on its volume ("\out\a"), or null. Unlike
// GetFinalPathNameByHandleW under Wine it knows no length limit.
WCHAR* finalPathOf(HANDLE handle) {
  // The longest path of a volume, in bytes, behind the structure's head.
  constexpr size_t kBytes = sizeof(FILE_NAME_INFO) + 32768 * sizeof(WCHAR);
  FILE_NAME_INFO* info = static_cast<FILE_NAME_INFO*>(malloc(kBytes));
  if (info == nullptr) {
    return nullptr;
  }
  WCHAR* path = nullptr;
  if (GetFileInformationByHandleEx(handle, FileNameInfo, info, kBytes)) {
    path = copyText(info->FileName, info->FileNameLength / sizeof(WCHAR));
  }
  free(info);
  return path;
}

// True when `child` names an entry directly inside `parent`.
bool directlyInside(const WCHAR* parent, const WCHAR* child) {
  size_t length = wcslen(parent);
  while (length > 0 && parent[length - 1] == L'\\') {
    --length;  // a volume's root ends in a backslash
  }
  if (wcsncmp(parent, child, length) != 0 || child[length] != L'\\' || child[length + 1] == 0) {
    return false;
  }
  return wcschr(child + length + 1, L'\\') == nullptr;
}

void freeDirectory(OutputDirectory* directory) {
  free(directory->path);
  free(directory->finalPath);
  free(directory);
}

// Takes an open handle and its path (both owned from here on) as an output
// directory; null with the reason when it is no directory, or, below the
// root (`parent` not null), a reparse point or no entry of its parent.
OutputDirectory* takeDirectory(HANDLE handle, WCHAR* path, const OutputDirectory* parent) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    DWORD reason = GetLastError();
    CloseHandle(handle);
    free(path);
    SetLastError(reason);
    return nullptr;
  }
  bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  WCHAR* finalPath = finalPathOf(handle);
  bool elsewhere = parent != nullptr && parent->finalPath != nullptr &&
                   (finalPath == nullptr || !directlyInside(parent->finalPath, finalPath));
  OutputDirectory* result = nullptr;
  if (directory && (parent == nullptr || (!reparse && !elsewhere))) {
    result = static_cast<OutputDirectory*>(malloc(sizeof(OutputDirectory)));
  }
  if (result == nullptr) {
    CloseHandle(handle);
    free(path);
    free(finalPath);
    SetLastError(directory && (parent == nullptr || (!reparse && !elsewhere))
                     ? ERROR_NOT_ENOUGH_MEMORY
                     : ERROR_DIRECTORY);
    return nullptr;
  }
  *result = OutputDirectory{handle, path, finalPath};
  return result;
}

// Opens `path` (owned from here on) as a directory below `parent`.
OutputDirectory* openBelow(const OutputDirectory* parent, WCHAR* path) {
  HANDLE handle =
      CreateFileW(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kDirectoryShare, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD reason = GetLastError();
    free(path);
    SetLastError(reason == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : reason);
    return nullptr;
  }
  return takeDirectory(handle, path, parent);
}

}  // namespace

OutputDirectory* openOutputRoot(const char* path) {
  int wideLength = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  WCHAR* wide = wideLength > 0 ? static_cast<WCHAR*>(malloc(wideLength * sizeof(WCHAR))) : nullptr;
  if (wide == nullptr || MultiByteToWideChar(CP_ACP, 0, path, -1, wide, wideLength) == 0) {
    free(wide);
    SetLastError(wideLength > 0 ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_NAME);
    return nullptr;
  }
  DWORD fullLength = GetFullPathNameW(wide, 0, nullptr, nullptr);
  // Room for "\\?\UNC\" in front of it.
  WCHAR* full =
      fullLength > 0 ? static_cast<WCHAR*>(malloc((fullLength + 8) * sizeof(WCHAR))) : nullptr;
  DWORD got = full != nullptr ? GetFullPathNameW(wide, fullLength, full + 8, nullptr) : 0;
  free(wide);
  if (got == 0 || got >= fullLength) {
    DWORD reason = full == nullptr && fullLength > 0 ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
    free(full);
    SetLastError(reason == ERROR_SUCCESS ? ERROR_INVALID_NAME : reason);
    return nullptr;
  }
  WCHAR* text = full + 8;
  WCHAR* start = text;
  if (wcsncmp(text, L"\\\\?\\", 4) == 0 || wcsncmp(text, L"\\\\.\\", 4) == 0) {
    // already a device path
  } else if (wcsncmp(text, L"\\\\", 2) == 0) {
    start = text - 6;  // \\server\share -> \\?\UNC\server\share
    wmemcpy(start, L"\\\\?\\UNC", 7);
  } else {
    start = text - 4;
    wmemcpy(start, L"\\\\?\\", 4);
  }
  size_t length = wcslen(start);
  HANDLE handle =
      CreateFileW(start,
                  FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE |
                      FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  kDirectoryShare, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  while (length > 0 && start[length - 1] == L'\\') {
    --length;  // "\\?\C:\" holds its entries behind "\\?\C:"
  }
  WCHAR* kept = copyText(start, length);
  DWORD reason = GetLastError();
  free(full);
  if (handle == INVALID_HANDLE_VALUE || kept == nullptr) {
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      reason = ERROR_NOT_ENOUGH_MEMORY;
    }
    free(kept);
    SetLastError(reason);
    return nullptr;
  }
  // A write-protected medium takes no entries: refused here, before the
  // drive is read. (Wine does not tell a read-only mount so.)
  DWORD flags = 0;
  if (GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      (flags & FILE_READ_ONLY_VOLUME) != 0) {
    CloseHandle(handle);
    free(kept);
    SetLastError(ERROR_WRITE_PROTECT);
    return nullptr;
  }
  return takeDirectory(handle, kept, nullptr);
}

OutputDirectory* openOutputDirectory(const OutputDirectory* parent, const WCHAR* name) {
  WCHAR* path = outputEntryPath(parent, name);
  return path != nullptr ? openBelow(parent, path) : nullptr;
}

OutputDirectory* createOutputDirectory(const OutputDirectory* parent, const WCHAR* name) {
  WCHAR* path = outputEntryPath(parent, name);
  if (path == nullptr) {
    return nullptr;
  }
  if (!CreateDirectoryW(path, nullptr)) {
    DWORD reason = GetLastError();
    free(path);
    SetLastError(reason == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : reason);
    return nullptr;
  }
  OutputDirectory* directory = openBelow(parent, path);
  if (directory != nullptr) {
    SetLastError(ERROR_SUCCESS);
  }
  return directory;
}

BOOL setOutputDirectoryAttributes(const OutputDirectory* directory, DWORD attributes) {
  return SetFileAttributesW(directory->path, attributes);
}

// Handles are not the scarce kind on Windows; Wine gives each one a
// descriptor of its server's, which raises its own limit.
uint32_t heldDirectoryBudget() { return 1024; }

void closeOutputDirectory(OutputDirectory* directory) {
  if (directory != nullptr) {
    CloseHandle(directory->handle);
    freeDirectory(directory);
  }
}

HANDLE createNewEntry(const OutputDirectory* parent, const WCHAR* name) {
  WCHAR* path = outputEntryPath(parent, name);
  if (path == nullptr) {
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  DWORD reason = GetLastError();
  free(path);
  SetLastError(reason);
  return file;
}

HANDLE createOutputFile(const OutputDirectory* parent, const WCHAR* name) {
  HANDLE file = createNewEntry(parent, name);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS) {
    SetLastError(ERROR_FILE_EXISTS);
  }
  return file;
}

BOOL linkOutputFile(const OutputDirectory* existingParent, const WCHAR* existing,
                    const OutputDirectory* parent, const WCHAR* name) {
  WCHAR* from = outputEntryPath(existingParent, existing);
  WCHAR* to = from != nullptr ? outputEntryPath(parent, name) : nullptr;
  if (to == nullptr) {
    free(from);
    return FALSE;
  }
  BOOL linked = CreateHardLinkW(to, from, nullptr);
  DWORD reason = GetLastError();
  free(from);
  free(to);
  SetLastError(!linked && reason == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : reason);
  return linked;
}

BOOL setOutputFileAttributes(HANDLE file, DWORD attributes) {
  // Times of 0 are left as they are.
  FILE_BASIC_INFO info = {};
  info.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info);
}

bool outputIsOnDrive(const OutputDirectory* root, HANDLE /*drive*/, uint32_t driveNumber) {
  const WCHAR* path = root->path;
  size_t length = wcslen(path) + 2;
  WCHAR* volumePath = static_cast<WCHAR*>(malloc(length * sizeof(WCHAR)));
  WCHAR volume[64];
  bool named = volumePath != nullptr && GetVolumePathNameW(path, volumePath, length) &&
               GetVolumeNameForVolumeMountPointW(volumePath, volume, 64);
  free(volumePath);
  if (!named) {
    return false;
  }
  size_t end = wcslen(volume);
  if (end > 0 && volume[end - 1] == L'\\') {
    volume[end - 1] = 0;  // the volume itself, not its root directory
  }
  HANDLE device = CreateFileW(volume, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    return false;
  }
  // A volume spans few disks; room for 32 extents is plenty.
  union {
    VOLUME_DISK_EXTENTS extents;
    BYTE bytes[sizeof(VOLUME_DISK_EXTENTS) + 31 * sizeof(DISK_EXTENT)];
  } answer;
  DWORD returned = 0;
  bool onDrive = false;
  if (DeviceIoControl(device, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &answer,
                      sizeof answer, &returned, nullptr)) {
    DWORD count = answer.extents.NumberOfDiskExtents;
    for (DWORD i = 0; i < count && i < 32; ++i) {
      onDrive = onDrive || answer.extents.Extents[i].DiskNumber == driveNumber;
    }
  }
  CloseHandle(device);
  return onDrive;
}

BOOL removeOutputFile(const OutputDirectory* parent, const WCHAR* name) {
  WCHAR* path = outputEntryPath(parent, name);
  if (path == nullptr) {
    return FALSE;
  }
  BOOL removed = DeleteFileW(path);
  DWORD reason = GetLastError();
  free(path);
  SetLastError(reason);
  return removed;
}

bool existingFileStamp(const OutputDirectory* parent, const WCHAR* name, uint64_t* size,
                       uint64_t* lastWrite) {
  WCHAR* path = outputEntryPath(parent, name);
  WIN32_FILE_ATTRIBUTE_DATA data;
  bool found =
      path != nullptr && GetFileAttributesExW(path, GetFileExInfoStandard, &data) &&
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  free(path);
  if (!found) {
    return false;
  }
  *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  *lastWrite = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
               data.ftLastWriteTime.dwLowDateTime;
  return true;
}
