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

// Writes a message text of the system, `length` units long, as plain text
// less the two units that end the system's sentence; a "%" in it is printed
// like any other character. Cuts the text in place. Prints nothing for a
// text shorter than two units or for null.
void printSystemText(WCHAR* text, DWORD length);
