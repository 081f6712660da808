// Wide text on standard output.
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
