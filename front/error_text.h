// The program's own error codes and the routine that prints an error's text.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Codes of the program's own, carried in the last-error value like the
// system's codes.
constexpr uint32_t ERROR_NTFS_INVALID = 10801;         // "Invalid NTFS data structure"
constexpr uint32_t ERROR_NTFS_NOTIMPLEMENTED = 10802;  // "NTFS feature not implemented"

// Writes the text of the current last-error value to standard output, with
// no line break before or after, and leaves the value as it found it.
// Prints nothing for a code that has no text.
void printLastError();

// Writes a message text of the system, `length` units long, as plain text
// less the two units that end the system's sentence; a "%" in it is printed
// like any other character. Cuts the text in place. Prints nothing for a
// text shorter than two units or for null.
void printSystemText(WCHAR* text, DWORD length);
