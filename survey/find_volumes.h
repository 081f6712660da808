// The search of a whole drive, or of a range of it, for NTFS volumes: one
// pass that notes boot sectors, MFT records and the blocks their runs point
// at, then one row per volume with the four numbers a recovery takes.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "survey/volume_evidence.h"

// Reads the sectors [first, limit) of `drive` once, in large reads, and
// notes each in `evidence`. A read that fails is tried again sector by
// sector, passing over the sectors that fail; the pass ends early where a
// whole read's sectors fail or the drive delivers nothing (its end). With
// `status`, a status line on standard error while it runs (only when that
// is a terminal). Returns the sector the pass reached.
uint64_t collectEvidence(HANDLE drive, uint64_t first, uint64_t limit, bool status,
                         VolumeEvidence& evidence);

// The --find mode for drive `driveNumber`, open as `drive`: searches the
// sectors [first, limit), or with `wholeDrive` all of the drive's sectors,
// and prints the banner, the listing's header, the drive's line and one row
// per volume found, each followed by how its numbers were found and the
// recovery command for them. Returns the exit code: 0 when a volume was
// found, 2 when none was.
int findVolumes(HANDLE drive, uint32_t driveNumber, bool wholeDrive, uint64_t first,
                uint64_t limit);
