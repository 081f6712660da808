// Shared pieces of the NTFS structure tests: an image file opened as drive
// 0 through the platform layer, a Volume of chosen geometry, and shared blocks
// filled with crafted bytes.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "ntfs/shared_block.h"
#include "ntfs/volume.h"
#include "platform/platform.h"
#include "tests/support/fixtures.h"

// Drive 0 read from an image file, as the program opens a drive.
class ImageDrive {
 public:
  explicit ImageDrive(const std::string& imagePath) {
    setenv("TAZZLE_DRIVES", imagePath.c_str(), 1);
    handle_ = openDrive(0);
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

// A volume of the given geometry; its MFT map and record places are freed
// with the fixture.
class VolumeFixture {
 public:
  VolumeFixture(uint32_t firstSector, uint8_t clusterSectors, uint32_t mftOffset) : volume_{} {
    volume_.firstSector = firstSector;
    volume_.endSector = UINT32_MAX;
    volume_.clusterSectors = clusterSectors;
    volume_.mftOffset = mftOffset;
  }
  ~VolumeFixture() { releaseVolume(volume_); }
  VolumeFixture(const VolumeFixture&) = delete;
  VolumeFixture& operator=(const VolumeFixture&) = delete;
  Volume& operator*() const { return volume_; }
  Volume* operator->() const { return &volume_; }

 private:
  mutable Volume volume_;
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
