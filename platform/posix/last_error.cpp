// The last-error value, errno mapping and the system's message texts.
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/posix_internal.h"
#include "platform/unicode.h"

namespace {

thread_local DWORD lastError = 0;

struct ErrnoCode {
  int error;
  DWORD code;
};

// errno values and the Windows codes that mean the same. The first entry of
// a code is the errno whose text writeSystemText gives for it.
constexpr ErrnoCode kErrnoCodes[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EROFS, ERROR_WRITE_PROTECT},
    {ENXIO, ERROR_NOT_READY},
    {EIO, ERROR_READ_FAULT},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {EISDIR, ERROR_DIRECTORY},
    {EILSEQ, ERROR_INVALID_NAME},
};

// Codes without an errno of their own, with the text the system gives.
struct CodeText {
  DWORD code;
  const char* text;
};
constexpr CodeText kCodeTexts[] = {
    {ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested"},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device"},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request"},
};

// The system's sentence for a code, or an empty text when it has none.
std::string systemText(DWORD code) {
  if (code >= kErrnoCodeBase && code < kErrnoCodeBase + 4096) {
    return strerror(static_cast<int>(code - kErrnoCodeBase));
  }
  for (const ErrnoCode& entry : kErrnoCodes) {
    if (entry.code == code) {
      return strerror(entry.error);
    }
  }
  for (const CodeText& entry : kCodeTexts) {
    if (entry.code == code) {
      return entry.text;
    }
  }
  return std::string();
}

}  // namespace

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

DWORD windowsCodeOfErrno(int error) {
  for (const ErrnoCode& entry : kErrnoCodes) {
    if (entry.error == error) {
      return entry.code;
    }
  }
  return kErrnoCodeBase + static_cast<DWORD>(error);
}

BOOL failWithErrno() {
  SetLastError(windowsCodeOfErrno(errno));
  return FALSE;
}

bool writeSystemText(DWORD code) {
  std::string sentence = systemText(code);
  if (sentence.empty()) {
    return false;
  }
  // Through the wide output, as every text of the program: bytes that are
  // no UTF-8 come out as replacement characters.
  std::u16string wide = utf8ToUtf16(sentence);
  writeWideText(wide.c_str());
  return true;
}

bool writeSystemErrorText(DWORD code) {
  std::string sentence = systemText(code);
  if (sentence.empty()) {
    return false;
  }
  std::u16string wide = utf8ToUtf16(sentence);
  writeWideError(wide.c_str());
  return true;
}
