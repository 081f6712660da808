// Names from the disk as entries of a Windows directory: the rules of
// platform/windows_names.cpp.
#include "platform/platform.h"
#include "platform/windows_names.h"

void makeSafeName(WCHAR* name, uint32_t capacity) { makeSafeWindowsName(name, capacity); }

bool makeRefusedNameSafe(WCHAR* /*name*/, uint32_t /*capacity*/) {
  return false;  // every name already follows Windows' rules
}
