#include "ntfs/shared_block.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The header keeps the bytes aligned as malloc aligns; the count stands in
// its last four bytes, right before the block's bytes.
constexpr size_t kHeaderSize = alignof(std::max_align_t);
static_assert(kHeaderSize >= sizeof(uint32_t));

uint32_t* countOf(uint8_t* block) { return reinterpret_cast<uint32_t*>(block - sizeof(uint32_t)); }

}  // namespace

uint8_t* blockAlloc(uint32_t size) {
  uint8_t* allocation = static_cast<uint8_t*>(malloc(kHeaderSize + static_cast<size_t>(size)));
  if (allocation == nullptr) {
    return nullptr;
  }
  uint8_t* block = allocation + kHeaderSize;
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
    free(block - kHeaderSize);
  }
}
