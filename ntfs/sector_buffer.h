// A read buffer of whole sectors, filled from the raw drive.
#pragma once

#include <cstdint>

#include "ntfs/byte_view.h"
#include "platform/platform.h"

struct Volume;

// A buffer of one cluster (clusterSectors x 512 bytes, up to 2 MiB) in a shared block, or
// of a chosen number of sectors. Empty (no block) until allocated or read.
struct SectorBuffer {
  uint32_t size = 0;        // bytes of the block, once one has been allocated
  uint8_t* data = nullptr;  // the block, one reference held by this buffer

  SectorBuffer() = default;
  SectorBuffer(const SectorBuffer&) = delete;
  SectorBuffer& operator=(const SectorBuffer&) = delete;
  ~SectorBuffer();

  // Releases any block held, then takes a new block of one cluster of the
  // volume. Returns false, leaving the buffer empty, when memory runs
  // out; sets no last-error value.
  bool allocate(const Volume& volume);

  // As allocate, for a block of `sectors` sectors.
  bool allocateSectors(uint32_t sectors);

  // Fills the buffer with the `size` bytes that begin at absolute `sector`
  // of the drive, allocating one cluster first when the buffer is empty.
  // Returns true with the last-error value 0 when every byte came. For a
  // sector at or past kSectorLimit, false with ERROR_SECTOR_NOT_FOUND; on a
  // failed seek or read, false with its code; on a read that ends early at
  // the drive's end, false with ERROR_SECTOR_NOT_FOUND; either way the
  // buffer is empty afterwards.
  // Without memory for a block: false, the last-error value untouched.
  bool readAt(const Volume& volume, uint64_t sector, HANDLE drive);

  // Drops the block; the buffer is empty.
  void release();

  ByteView view() const { return ByteView{data, data != nullptr ? size : 0}; }
};
