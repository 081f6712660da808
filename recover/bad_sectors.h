// Reading a failing drive: a sector that can't be read costs that sector.
//
// A read that fails is tried once more, then its sectors are read one at a
// time; a sector that still fails is passed over as zeros. A long bad
// stretch is crossed in growing steps (1, 2, 4, ... sectors, as long as the
// reads keep failing), so that a dying disk never takes hours per megabyte;
// the first good read after a step reads back towards the last failure, so
// the good sectors at the stretch's end are kept. The sectors stepped over
// between two failures are taken as unreadable. Each stretch is counted
// once and logged once, as "tazzle: sectors FIRST-LAST unreadable (reason)".
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct BadSectors;

// A new, empty account; null when memory is exhausted.
BadSectors* createBadSectors();

// Frees it; does nothing for null.
void destroyBadSectors(BadSectors* bad);

// Sectors found unreadable so far, each counted once.
uint64_t unreadableSectorCount(const BadSectors* bad);

// True when `sector` lies in a stretch already found unreadable; `last` is
// then that stretch's last sector.
bool knownUnreadable(const BadSectors* bad, uint64_t sector, uint64_t& last);

// Crosses the unreadable stretch that begins at absolute `sector`, whose
// read has just failed with `reason`, probing no sector at or past `limit`.
// Returns the sector after the stretch's last unreadable sector (at most
// `limit`): every sector from `sector` up to it is taken as unreadable and
// recorded (counted, and its log line kept for printUnreadableStretches).
// A stretch already known is crossed without a read.
uint64_t crossUnreadable(BadSectors* bad, HANDLE drive, uint64_t sector, uint64_t limit,
                         DWORD reason);

// Reads the `count` sectors from absolute `first` on into `buffer` (count x
// 512 bytes) as far as the drive gives them: in one read, once more when
// that fails, then sector by sector, crossing what stays unreadable with
// crossUnreadable. Unreadable sectors are left as zeros. Returns how many of
// the sectors are unreadable (0: every byte came). `bad` may be null: then
// nothing is recorded and each failing sector is crossed alone. When
// `missing` is not null, a sector that the drive does not have
// (ERROR_SECTOR_NOT_FOUND: it lies past the drive's end) ends the read
// there: `*missing` is set to it, and it and the sectors after it are zeros,
// counted, and not recorded.
uint64_t readSectorsTolerantly(BadSectors* bad, HANDLE drive, uint64_t first, uint32_t count,
                               uint8_t* buffer, uint64_t* missing);

// Holds back the log lines of the stretches recorded so far, for a pass
// that prints nothing (the first pass that indexes the records): a later
// crossUnreadable or readSectorsTolerantly that meets a held stretch lets
// its line go with the next printUnreadableStretches, so that it stands
// where the scan met it.
void holdUnreadableStretches(BadSectors* bad);

// Lets every line still held go with the next printUnreadableStretches
// (the stretches no later read met), for the end of a run.
void releaseHeldStretches(BadSectors* bad);

// Writes the log line of every stretch recorded since the last call, in the
// order found, on standard output, each on a line of its own. Stretches
// recorded one right after the other (a long one crossed in several reads)
// make one line.
void printUnreadableStretches(BadSectors* bad);
