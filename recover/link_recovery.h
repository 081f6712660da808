// Re-creation of a link: a symbolic link on POSIX, the same reparse point
// on Windows where the output takes it, else a text file holding the
// target. The target is only ever stored, never resolved or followed.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct FoundLink;
struct OutputTree;
struct PlacedDirectory;

// The times and attribute bits the link's record gives.
struct LinkTimes {
  FILETIME creation;
  FILETIME lastAccess;
  FILETIME lastWrite;
  uint32_t attributes;
};

// Makes the link `link` as entry `name` (made safe, in a buffer of
// `capacity` units; it ends up holding the name placed) of `parent`, and
// prints its part of the line: the path, then " (symbolic link)" or
// " (junction)", or for a text file " (symbolic link as text: REASON)".
// Returns 1 to go on, 0 to stop the run with the reason in the last-error
// value.
// In a run that goes on (`resuming`), a link an earlier run made there, or
// its text file (as many bytes as the target, the record's modification
// time to 2 seconds), is taken as it is, with the line that run wrote.
int recoverLink(OutputTree& tree, PlacedDirectory* parent, WCHAR* name, uint32_t capacity,
                bool directory, FoundLink& link, const LinkTimes& times, bool resuming);
