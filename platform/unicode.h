// UTF-16 to UTF-8 and back, for names and texts that cross the platform
// boundary. Used only inside platform/.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

// Converts terminated UTF-16 text to UTF-8. An unpaired surrogate becomes
// U+FFFD, so no unit is dropped without a trace.
std::string utf16ToUtf8(const WCHAR* text);

// Converts UTF-8 to UTF-16 units. Bytes that are not valid UTF-8
// become U+FFFD each.
std::u16string utf8ToUtf16(const std::string& text);
