#include "recover/error_text.h"

#include <cstdio>

void printSystemText(WCHAR* text, DWORD length) {
  // The system's sentence ends with two characters of its own; a text too
  // short to lose them prints nothing.
  if (text == nullptr || length < 2) {
    return;
  }
  text[length - 2] = 0;
  writeWideText(text);
}

void printLastError() {
  DWORD code = GetLastError();
  if (code == ERROR_NTFS_INVALID) {
    printf("Invalid NTFS data structure");
  } else if (code == ERROR_NTFS_NOTIMPLEMENTED) {
    printf("NTFS feature not implemented");
  } else {
    // Insert sequences ("%1") are left in the text as they stand: no
    // arguments are passed for them.
    WCHAR* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                  nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text),
                                  0, nullptr);
    if (length != 0) {
      printSystemText(text, length);
    }
    if (text != nullptr) {
      LocalFree(text);
    }
  }
  // Neither looking the text up nor writing it may change the value: the
  // caller may print the same reason again.
  SetLastError(code);
}
