// Whether a file's record is a link, and what it links to: a symbolic link
// or junction in its reparse point, or the Interix link ntfs-3g writes (a
// system file whose resident content is the magic and the target).
#pragma once

#include <cstdint>

#include "ntfs/reparse_point.h"
#include "platform/platform.h"

struct MftRecord;

// The most reparse data a reparse point holds.
constexpr uint32_t kMaxReparseBytes = 16 * 1024;

struct FoundLink {
  LinkTarget target;                  // as stored on the volume
  uint8_t reparse[kMaxReparseBytes];  // reparse data for an output that takes it
  uint32_t reparseBytes;              // 0: none (an absolute Interix target means nothing there)
};

// True when the file of `record` is a link; `link` then holds it. A record
// whose reparse point is no link, or whose link data is damaged, is no link
// (its content is recovered as any file's). `attributes` are the file's
// attribute bits: only a system file can be an Interix link.
bool findLink(const MftRecord& record, HANDLE drive, uint32_t attributes, FoundLink& link);

// True when the file's reparse tag says its content is kept off the volume
// (cloud files, deduplication, ...).
bool contentOffVolume(const MftRecord& record, HANDLE drive);
