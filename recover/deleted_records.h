// Deleted files and directories, recovered on request after the live tree:
// every record not in use whose name and parent can be read is re-created
// under OUTDIR/[deleted]/ at its last path, its log line beginning
// "[deleted]".
//
// A deleted record's parent reference carries the sequence number its
// parent had. NTFS raises a record's sequence number when it frees it, so a
// parent that is itself deleted shows that number plus one with its in-use
// flag clear; a record at that number that is in use under another
// sequence number, or is no directory, is another file's now, and the entry
// lands under [deleted]/[lost]/.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The directory under the output root that holds the deleted tree, and the
// one inside it for entries whose parent can't be told.
extern const WCHAR kDeletedDirectory[];
extern const WCHAR kLostDirectory[];

// What the record found at a deleted entry's parent number is to it.
enum class ParentState {
  Live,     // the parent itself, still in use
  Deleted,  // the parent, deleted too
  Lost,     // another file's record now, or none that can tell
};

// From the record's header flags (in use, directory) and sequence number,
// and the sequence number the parent reference carries (0: none).
ParentState classifyParent(uint16_t flags, uint16_t sequence, uint16_t referenceSequence);

// The sequence number NTFS gives a record when it frees it: one more,
// 0xFFFF followed by 1 (0 stays 0: a record that keeps none).
uint16_t sequenceAfterFree(uint16_t sequence);
