// A crafted volume for the tests of the record recovery: a partition at
// sector 63 with 4096-byte clusters and its MFT from cluster 8, a root
// record, an output directory, and runs of the built binary over it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/ntfs_builder.h"

namespace crafted {

constexpr uint16_t kFile = 1;
constexpr uint16_t kDirectory = 3;
constexpr uint64_t kRoot = 5;
constexpr uint32_t kFirstSector = 63;
constexpr uint8_t kClusterSectors = 8;  // 4096-byte clusters
constexpr uint32_t kMftOffset = 64;     // records 0.. from sector 127
constexpr uint32_t kClusterBytes = 4096;

}  // namespace crafted

Bytes textBytes(const std::string& content);

// `size` bytes of a pattern that differs from sector to sector and by seed.
Bytes patternBytes(size_t size, uint8_t seed);

// The log of a run over a crafted volume: the root's empty line first, then
// one line per record, in record order.
std::string recordLines(const std::vector<std::string>& records);

class CraftedVolumeTest : public testing::Test {
 protected:
  explicit CraftedVolumeTest(uint64_t totalSectors = 4096);

  // The output directory and the root record (record 5, its own parent).
  void SetUp() override;

  void put(uint64_t record, const RecordBuilder& builder) const;

  // A file record under `parent` with a resident content.
  void putFile(uint64_t record, uint64_t parent, const std::u16string& name,
               const std::string& content) const;

  void putDirectory(uint64_t record, uint64_t parent, const std::u16string& name) const;

  // Recovers the volume (up to sector `end`, the whole of it when 0) into
  // the output directory.
  ProcessResult run(uint64_t end = 0) const;

  // The content of a recovered file, by its path under the output directory.
  std::string content(const std::string& path) const;

  const uint64_t totalSectors;
  TempDir work;
  const std::string out;
  VolumeBuilder volume;
};
