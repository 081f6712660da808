// Names from the disk as entries of a POSIX directory.
//
// A POSIX name may hold any byte but "/" and NUL, and "." and ".." are taken.
// A name can't hold NUL (it ends there), so "/" becomes "_", and "." and ".."
// become "_." and "_..". A name longer than the 255 bytes of UTF-8 that a
// POSIX name may hold loses units at its end until it fits. Every other name
// stays as it is.
#include "platform/platform.h"
#include "platform/unicode.h"
#include "platform/windows_names.h"

namespace {

constexpr size_t kMaxNameBytes = 255;

bool isHighSurrogate(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

bool nameFits(const WCHAR* name) { return utf16ToUtf8(name).size() <= kMaxNameBytes; }

void makeSafeName(WCHAR* name, uint32_t capacity) {
  for (uint32_t i = 0; name[i] != 0; ++i) {
    if (name[i] == u'/') {
      name[i] = u'_';
    }
  }
  bool dots = name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
  uint32_t length = wideLength(name);
  if (dots && length + 2 <= capacity) {
    for (uint32_t i = length + 1; i > 0; --i) {
      name[i] = name[i - 1];
    }
    name[0] = u'_';
  }
  for (uint32_t length = wideLength(name); length > 1 && !nameFits(name);) {
    name[--length] = 0;
    if (length > 1 && isHighSurrogate(name[length - 1])) {
      name[--length] = 0;  // never half a pair
    }
  }
}

bool makeRefusedNameSafe(WCHAR* name, uint32_t capacity) {
  std::u16string before(name);
  makeSafeWindowsName(name, capacity);
  makeSafeName(name, capacity);
  return before != name;
}
