// Reference-counted heap blocks.
//
// A block is one heap allocation: a header whose last four bytes hold the
// reference count, then the block's bytes. Everybody outside these three
// operations sees only the pointer to the bytes; null stands for no block.
// The count is a plain integer: the program runs on one thread.
#pragma once

#include <cstdint>

// A new block of `size` bytes (not cleared) with the count 1; null when the
// heap is exhausted. The bytes are aligned for any type.
uint8_t* blockAlloc(uint32_t size);

// Adds one holder; returns the same pointer. Does nothing for null.
uint8_t* blockAddRef(uint8_t* block);

// Drops one holder and frees the block with its last one. Does nothing for
// null.
void blockRelease(uint8_t* block);
