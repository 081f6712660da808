// The system's error texts, for the Windows build.
#include "platform/platform.h"

namespace {

// The system's text for `code` through `write`, without the period and
// space that end its sentence.
bool writeText(DWORD code, void (*write)(const WCHAR*)) {
  DWORD reason = GetLastError();
  // Insert sequences ("%1") are left in the text as they stand: no
  // arguments are passed for them. With the maximum-width mask the line
  // break that ends the text becomes a space after the sentence's period.
  WCHAR* text = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                     nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (length >= 2) {
    text[length - 2] = 0;
    write(text);
  }
  if (text != nullptr) {
    LocalFree(text);
  }
  SetLastError(reason);
  return length != 0;
}

}  // namespace

bool writeSystemText(DWORD code) { return writeText(code, writeWideText); }

bool writeSystemErrorText(DWORD code) { return writeText(code, writeWideError); }
