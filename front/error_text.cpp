#include "front/error_text.h"

#include <cstdio>

#include "platform/platform.h"

void printLastError() {
  DWORD code = GetLastError();
  if (code == ERROR_NTFS_INVALID) {
    printf("Invalid NTFS data structure");
    return;
  }
  if (code == ERROR_NTFS_NOTIMPLEMENTED) {
    printf("NTFS feature not implemented");
    return;
  }
  // Insert sequences ("%1") are left in the text as they stand: no
  // arguments are passed for them.
  WCHAR* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // The system's sentence ends with two characters of its own; a text too
  // short to lose them prints nothing.
  if (length >= 2 && text != nullptr) {
    text[length - 2] = 0;
    writeWideText(text);
  }
  if (text != nullptr) {
    LocalFree(text);
  }
  SetLastError(code);  // looking the text up must not change the value
}
