#include "recover/error_text.h"

#include <cstdio>

void printLastError() {
  DWORD code = GetLastError();
  if (code == ERROR_NTFS_INVALID) {
    printf("Invalid NTFS data structure");
  } else if (code == ERROR_NTFS_NOTIMPLEMENTED) {
    printf("NTFS feature not implemented");
  } else {
    writeSystemText(code);
  }
  // Neither looking the text up nor writing it may change the value: the
  // caller may print the same reason again.
  SetLastError(code);
}
