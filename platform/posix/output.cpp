// Wide text on standard output, and the device-name formatter.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/posix/posix_internal.h"
#include "platform/unicode.h"

// Wide pieces go out as UTF-8 through the same narrow stdio stream as
// printf and fputc, so every piece keeps its place in the order of the calls.
void writeWideText(const WCHAR* text) {
  std::string bytes = utf16ToUtf8(text);
  fwrite(bytes.data(), 1, bytes.size(), stdout);
}

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  // Windows limits the output of wsprintfW to 1024 units.
  constexpr size_t kLimit = 1024;
  va_list arguments;
  va_start(arguments, format);
  size_t out = 0;
  auto put = [&](char16_t unit) {
    if (out + 1 < kLimit) {
      buffer[out++] = unit;
    }
  };
  auto putNarrow = [&](const char* text) {
    for (; *text != 0; ++text) {
      put(static_cast<char16_t>(*text));
    }
  };
  for (size_t i = 0; format[i] != 0; ++i) {
    if (format[i] != u'%' || format[i + 1] == 0) {
      put(format[i]);
      continue;
    }
    char16_t directive = format[++i];
    char digits[16];
    if (directive == u'd') {
      snprintf(digits, sizeof digits, "%d", va_arg(arguments, int));
      putNarrow(digits);
    } else if (directive == u'u') {
      snprintf(digits, sizeof digits, "%u", va_arg(arguments, unsigned));
      putNarrow(digits);
    } else if (directive == u's') {
      for (const WCHAR* text = va_arg(arguments, const WCHAR*); *text != 0; ++text) {
        put(*text);
      }
    } else {
      put(directive);
    }
  }
  va_end(arguments);
  buffer[out] = 0;
  return static_cast<int>(out);
}
