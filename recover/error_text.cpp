#include "recover/error_text.h"

#include <cstdio>

namespace {

// Writes the text of `code` to standard output, or to standard error when
// `toError` is set.
void printCodeText(DWORD code, bool toError) {
  FILE* stream = toError ? stderr : stdout;
  if (code == ERROR_NTFS_INVALID) {
    fputs("Invalid NTFS data structure", stream);
  } else if (code == ERROR_NTFS_NOTIMPLEMENTED) {
    fputs("NTFS feature not implemented", stream);
  } else if (code == ERROR_NOT_A_DRIVE) {
    fputs("Neither a disk nor a disk image file", stream);
  } else if (toError) {
    writeSystemErrorText(code);
  } else {
    writeSystemText(code);
  }
}

}  // namespace

void printLastError() {
  DWORD code = GetLastError();
  printCodeText(code, false);
  // Neither looking the text up nor writing it may change the value: the
  // caller may print the same reason again.
  SetLastError(code);
}

void printLastErrorToStandardError() {
  DWORD code = GetLastError();
  printCodeText(code, true);
  SetLastError(code);
}
