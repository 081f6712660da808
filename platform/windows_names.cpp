// Names from the disk as entries of a Windows directory.
//
// NTFS keeps names that Win32 would read as something else: ":" opens an
// alternate data stream, "\" and "/" separate paths, "*?\"<>|" and the
// controls 1..31 are rejected, trailing dots and blanks are silently cut,
// and device names (CON, NUL.txt, com1 ...) open the device in every
// directory. Each such name is rewritten, in this order:
//
//  - every forbidden character becomes "_";
//  - "." and ".." get a leading "_";
//  - a device name (its part before the first dot, trailing blanks left
//    out, compared without case) gets a leading "_";
//  - every dot and blank of the trailing run becomes "_".
//
// Where the leading "_" does not fit (the buffer, or NTFS's 255 units), it
// replaces the first unit instead. Everything else, any letter of any
// script included, stays as it is.
//
// Pure code on WCHAR: it includes nothing of Windows, and is built on every
// host, so that the rules are tested there too.
#include "platform/windows_names.h"

namespace {

// The longest name of one directory entry on NTFS.
constexpr uint32_t kMaxEntryUnits = 255;

bool isForbidden(WCHAR unit) {
  if (unit >= 1 && unit <= 31) {
    return true;
  }
  switch (unit) {
    case WIDE('\\'):
    case WIDE('/'):
    case WIDE(':'):
    case WIDE('*'):
    case WIDE('?'):
    case WIDE('"'):
    case WIDE('<'):
    case WIDE('>'):
    case WIDE('|'):
      return true;
    default:
      return false;
  }
}

WCHAR upperAscii(WCHAR unit) {
  return unit >= WIDE('a') && unit <= WIDE('z') ? static_cast<WCHAR>(unit - 0x20) : unit;
}

// True when the `length` units of `text` spell `word` (upper-case ASCII)
// without regard to case.
bool spells(const WCHAR* text, uint32_t length, const char* word) {
  uint32_t i = 0;
  for (; i < length && word[i] != 0; ++i) {
    if (upperAscii(text[i]) != static_cast<WCHAR>(word[i])) {
      return false;
    }
  }
  return i == length && word[i] == 0;
}

// Digits that follow COM and LPT in a device name: 0 to 9, and the
// superscripts one, two and three that Windows also takes.
bool isPortDigit(WCHAR unit) {
  return (unit >= WIDE('0') && unit <= WIDE('9')) || unit == 0x00B9 || unit == 0x00B2 ||
         unit == 0x00B3;
}

bool isDeviceName(const WCHAR* name) {
  uint32_t end = 0;
  while (name[end] != 0 && name[end] != WIDE('.')) {
    ++end;
  }
  while (end > 0 && name[end - 1] == WIDE(' ')) {
    --end;
  }
  if (end == 3) {
    return spells(name, 3, "CON") || spells(name, 3, "PRN") || spells(name, 3, "AUX") ||
           spells(name, 3, "NUL");
  }
  if (end == 4) {
    return (spells(name, 3, "COM") || spells(name, 3, "LPT")) && isPortDigit(name[3]);
  }
  return spells(name, end, "CONIN$") || spells(name, end, "CONOUT$");
}

bool isDotName(const WCHAR* name) {
  return name[0] == WIDE('.') && (name[1] == 0 || (name[1] == WIDE('.') && name[2] == 0));
}

// Puts "_" in front of the name, or over its first unit when one more unit
// would not fit.
void markFront(WCHAR* name, uint32_t capacity) {
  uint32_t length = wideLength(name);
  if (length + 2 > capacity || length + 1 > kMaxEntryUnits) {
    name[0] = WIDE('_');
    return;
  }
  for (uint32_t i = length + 1; i > 0; --i) {
    name[i] = name[i - 1];
  }
  name[0] = WIDE('_');
}

}  // namespace

void makeSafeWindowsName(WCHAR* name, uint32_t capacity) {
  if (capacity == 0 || name[0] == 0) {
    return;
  }
  for (uint32_t i = 0; name[i] != 0; ++i) {
    if (isForbidden(name[i])) {
      name[i] = WIDE('_');
    }
  }
  if (isDotName(name) || isDeviceName(name)) {
    markFront(name, capacity);
  }
  for (uint32_t i = wideLength(name);
       i > 0 && (name[i - 1] == WIDE('.') || name[i - 1] == WIDE(' ')); --i) {
    name[i - 1] = WIDE('_');
  }
}
