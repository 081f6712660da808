// The directories a run has placed in the output tree, the records they
// stand for, and the suffixes taken by each name in each directory.
//
// A directory record is placed once: later records below it are put into
// the directory it got, without its record or chain being read again, and
// without a directory being made for it a second time. A name that is
// taken gets the next free suffix (name.0, name.1, ...) in time that does
// not grow with the number taken: each directory remembers, per taken name,
// where the search goes on.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct OutputTree;

// A directory of the output tree that the run entered or made; null stands
// for the output directory itself, the root of the tree.
struct PlacedDirectory;

// A tree over the open output directory `root`, which stays the caller's;
// null when memory is short. The directories used last are kept open, at
// most `heldDirectories` of them (0: as many as heldDirectoryBudget
// allows), so that entries are made in them without walking down from the
// root again; the others are opened again, level by level, when needed.
OutputTree* createOutputTree(OutputDirectory* root, uint32_t heldDirectories = 0);
void destroyOutputTree(OutputTree* tree);

// What a placement gave.
enum class Placement {
  Made,     // the entry is there: made, or for a directory entered
  GivenUp,  // this entry is given up, the run goes on; the reason in the last-error value
  Stop,     // the run must stop; the reason in the last-error value
};

// How the directory record at `sector` was placed: `placed` its directory,
// or for one given up the directory its entries go to instead; `outcome`
// Made or GivenUp, `reason` the reason of the giving up; `created` when the
// run made the directory. False when it was not placed yet.
struct RecordPlacement {
  PlacedDirectory* placed;
  Placement outcome;
  DWORD reason;
  bool created;
};
bool placedRecord(const OutputTree& tree, uint64_t sector, RecordPlacement& placement);

// Places directory `name` (a terminated text in a buffer of `capacity`
// units, already made safe) in `parent`, for the record at `sector`: enters
// the directory of that name, or makes it, or when the name is taken by
// something else (a file, a link) the first free suffix. A name the output
// file system refuses is tried once more as makeRefusedNameSafe rewrites it.
// `name` ends up holding the name placed, or the last one tried. On Made,
// `placed` is the directory and `created` tells whether the run made it
// (its attribute bits are the caller's to set); on GivenUp it is `parent`.
Placement placeDirectory(OutputTree& tree, PlacedDirectory* parent, uint64_t sector, WCHAR* name,
                         uint32_t capacity, PlacedDirectory*& placed, bool& created);

// The open output directory of `directory` (null: the root), opened from
// the root as needed; null with the reason when it can't be opened again.
// Valid until the next call on the tree.
OutputDirectory* openPlacedDirectory(OutputTree& tree, PlacedDirectory* directory);

// Places a directory of a fixed name (no record's: [deleted], [lost]) in
// `parent` as placeDirectory does.
Placement placeNamedDirectory(OutputTree& tree, PlacedDirectory* parent, const WCHAR* name,
                              PlacedDirectory*& placed);

// Creates file `name` in `parent` as placeDirectory names directories: the
// name, or the next free suffix, or the refused name rewritten. On Made,
// `file` is the new file, open for writing.
Placement placeFile(OutputTree& tree, PlacedDirectory* parent, WCHAR* name, uint32_t capacity,
                    HANDLE& file);

// The open output directory of `directory` as one of its own, apart from
// the one openPlacedDirectory holds, for as long as the caller keeps it;
// closePlacedApart closes it. Null with the reason when it can't be opened.
OutputDirectory* openPlacedApart(OutputTree& tree, PlacedDirectory* directory);
void closePlacedApart(OutputTree& tree, OutputDirectory* directory);

// Makes `name` in `parent` one more name of file `existing` of the open
// `existingParent`, as placeFile names files: the name, or the next free
// suffix, or the refused name rewritten. GivenUp with the system's reason
// when the output holds no such link (the caller may copy instead).
Placement placeLink(OutputTree& tree, const OutputDirectory* existingParent, const WCHAR* existing,
                    PlacedDirectory* parent, WCHAR* name, uint32_t capacity);

// The parent of a placed directory (null: the root) and its name there.
PlacedDirectory* placedParent(const PlacedDirectory* directory);
const WCHAR* placedName(const PlacedDirectory* directory);

// Writes the path of `directory` into the log: "\" and the name of each
// level from the root down, or from below `below` on; nothing for the root.
void printPlacedPath(const PlacedDirectory* directory, const PlacedDirectory* below = nullptr);

// Puts "base" "." and the decimal counter into `name` (a buffer apart from
// `base`), cutting units from the end of the base (never half a surrogate
// pair) where the suffix would not fit in a name or in the output file
// system's names otherwise. False when not even one unit of the base is
// left.
bool suffixedName(const WCHAR* base, uint32_t counter, WCHAR* name);

// Where an entry was given up, in the one place that does it: keeps the
// reason in the last-error value and tells the caller to go on.
Placement giveUpEntry(DWORD reason);
