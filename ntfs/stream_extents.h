// The further extents of a non-resident stream.
//
// A stream whose run list does not fit in one record is split into extents,
// each an attribute of its own with the run list for its range of virtual
// clusters, held in the records the base record's $ATTRIBUTE_LIST names.
#pragma once

#include "platform/platform.h"

struct MftRecord;
struct AttributeCursor;
struct RunReader;

// Appends to `runs` the run lists of the further extents of the stream
// (unnamed or named) whose first extent `first` is: in the order of their first
// virtual clusters, each starting where the one before ended, found
// through the resident attribute list of `base` (the file's own record)
// with records read from `drive`. Stops at the first extent that is missing,
// does not load or does not join on; the stream then ends there. Nothing is
// appended for a stream that does not start at cluster 0.
void appendStreamExtents(const MftRecord& base, const AttributeCursor& first, HANDLE drive,
                         RunReader& runs);
