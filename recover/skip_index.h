// An index over the copied ranges: their union as disjoint, non-touching
// intervals in a balanced tree, so the scan finds the first sector not
// covered at or after any sector in logarithmic time however long the list
// grows.
#pragma once

#include <cstdint>

struct SkipIndex;

// A new, empty index; null when memory runs out.
SkipIndex* createSkipIndex();
void destroySkipIndex(SkipIndex* index);

// Adds [first, limit) to the union; an empty or inverted range adds
// nothing. False when memory ran out: the index is then no longer whole.
bool addToSkipIndex(SkipIndex& index, uint64_t first, uint64_t limit);

// True when some interval covers a sector of [first, limit).
bool coversAny(const SkipIndex& index, uint64_t first, uint64_t limit);

// The first covered sector after `sector`, UINT64_MAX when there is none.
uint64_t nextCovered(const SkipIndex& index, uint64_t sector);

// The first sector at or after `sector` that no interval covers.
uint64_t firstUncovered(const SkipIndex& index, uint64_t sector);
