// Names from the disk in the log on standard output, written so that they
// can neither forge a line nor reach the terminal as control codes. (The
// lines themselves are written out and checked by recover/run_control.h.)
#pragma once

#include "platform/platform.h"

// Writes a name from the disk into the log: every control character (U+0000
// to U+001F, U+007F, U+0080 to U+009F) as "\xHH" with its value in two upper
// case hex digits, everything else as it is.
void writeLogName(const WCHAR* name);
