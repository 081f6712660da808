// Shared pieces of the NTFS structure tests: a Volume of chosen geometry and
// shared blocks filled with crafted bytes. Image files are opened as drive 0
// with DriveSession.
#pragma once

#include <cstring>
#include <string>

#include "ntfs/shared_block.h"
#include "ntfs/volume.h"
#include "platform/platform.h"
#include "tests/support/drive_session.h"
#include "tests/support/fixtures.h"

// A volume of the given geometry; its MFT map and record places are freed
// with the fixture.
class VolumeFixture {
 public:
  VolumeFixture(uint32_t firstSector, uint32_t clusterSectors, uint32_t mftOffset) : volume_{} {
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
