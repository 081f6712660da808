// The routine that prints an error's text: the system's, or the program's own
// for its NTFS codes.
#pragma once

#include <cstdint>

#include "ntfs/error_codes.h"
#include "platform/platform.h"

// Writes the text of the current last-error value to standard output, with
// no line break before or after, and leaves the value as it found it.
// Prints nothing for a code that has no text.
void printLastError();

// The same text on standard error, for messages that must not go where the
// log goes.
void printLastErrorToStandardError();
