#include "ntfs/shared_block.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A block's bytes begin on a 64-byte boundary: the system copies a drive's
// bytes into memory so aligned several times faster than into memory a few
// bytes off it, as a large block from malloc is. Before them stand the
// allocation's own address and, in the last four bytes, the count.
constexpr uintptr_t kBlockAlignment = 64;
constexpr size_t kHeaderSize = sizeof(void*) + sizeof(uint32_t);

uint32_t* countOf(uint8_t* block) { return reinterpret_cast<uint32_t*>(block - sizeof(uint32_t)); }

void* allocationOf(uint8_t* block) {
  void* allocation = nullptr;
  memcpy(&allocation, block - kHeaderSize, sizeof allocation);
  return allocation;
}

}  // namespace

uint8_t* blockAlloc(uint32_t size) {
  uint8_t* allocation =
      static_cast<uint8_t*>(malloc(kHeaderSize + kBlockAlignment + static_cast<size_t>(size)));
  if (allocation == nullptr) {
    return nullptr;
  }
  uintptr_t address = reinterpret_cast<uintptr_t>(allocation) + kHeaderSize;
  uintptr_t aligned = (address + kBlockAlignment - 1) & ~(kBlockAlignment - 1);
  uint8_t* block = allocation + (aligned - reinterpret_cast<uintptr_t>(allocation));
  memcpy(block - kHeaderSize, &allocation, sizeof allocation);
  *countOf(block) = 1;
  return block;
}

uint8_t* blockAddRef(uint8_t* block) {
  if (block != nullptr) {
    ++*countOf(block);
  }
  return block;
}

void blockRelease(uint8_t* block) {
  if (block != nullptr && --*countOf(block) == 0) {
    free(allocationOf(block));
  }
}
