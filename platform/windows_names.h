// The rules that make a name from the disk safe as an entry of a Windows
// directory; the Windows build's makeSafeName. Built on every host.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// makeSafeName of the Windows build, as platform.h describes it.
void makeSafeWindowsName(WCHAR* name, uint32_t capacity);
