// What the Windows implementation of the platform operations shares inside
// platform/win32. May use Windows headers; nothing outside platform/ sees it.
#pragma once

#include "platform/platform.h"

// The full path of entry `name` of the output directory `parent`
// ("\\?\C:\out\name"), to be freed with free(); null with
// ERROR_NOT_ENOUGH_MEMORY when memory is short.
WCHAR* outputEntryPath(const OutputDirectory* parent, const WCHAR* name);

// A new file of entry `name` (a stream "file:stream" too) of `parent`, open
// for writing: CreateFileW with CREATE_NEW, its reason as the system gives it.
HANDLE createNewEntry(const OutputDirectory* parent, const WCHAR* name);

// The full path of an open output directory ("\\?\" form, no trailing
// backslash); the directory's own.
const WCHAR* outputDirectoryPath(const OutputDirectory* directory);
