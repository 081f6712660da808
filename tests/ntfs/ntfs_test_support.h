// Shared pieces of the NTFS structure tests: an image file opened as drive
// 0 through the platform layer, a Partition of one run, and shared blocks
// filled with crafted bytes.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "ntfs/shared_block.h"
#include "platform/platform.h"
#include "recover/partition.h"
#include "tests/support/fixtures.h"

// Drive 0 read from an image file, as the program opens a drive.
class ImageDrive {
 public:
  explicit ImageDrive(const std::string& imagePath) {
    setenv("TAZZLE_DRIVES", imagePath.c_str(), 1);
    handle_ = CreateFileW(WIDE("\\\\.\\PhysicalDrive0"), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  }
  ~ImageDrive() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }
  ImageDrive(const ImageDrive&) = delete;
  ImageDrive& operator=(const ImageDrive&) = delete;
  HANDLE handle() const { return handle_; }
  bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// The run's Partition, in its shared block; destroyed with the fixture.
class PartitionFixture {
 public:
  PartitionFixture(uint32_t firstSector, uint8_t clusterSectors, uint32_t mftOffset)
      : partition_(createPartition()) {
    partition_->firstSector = firstSector;
    partition_->endSector = UINT32_MAX;
    partition_->clusterSectors = clusterSectors;
    partition_->mftOffset = mftOffset;
  }
  ~PartitionFixture() { destroyPartition(partition_); }
  PartitionFixture(const PartitionFixture&) = delete;
  PartitionFixture& operator=(const PartitionFixture&) = delete;
  Partition& operator*() const { return *partition_; }
  Partition* operator->() const { return partition_; }

 private:
  Partition* partition_;
};

// A new shared block holding `bytes` (the caller owns its one reference).
inline uint8_t* blockOf(const Bytes& bytes) {
  uint8_t* block = blockAlloc(static_cast<uint32_t>(bytes.size()));
  if (block != nullptr && !bytes.empty()) {
    memcpy(block, bytes.data(), bytes.size());
  }
  return block;
}

inline void putLe16(Bytes& bytes, size_t offset, uint16_t value) {
  bytes.at(offset) = static_cast<uint8_t>(value);
  bytes.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

inline void putLe32(Bytes& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
  }
}
