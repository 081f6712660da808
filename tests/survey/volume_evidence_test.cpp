// The inference of a volume's numbers from what a pass over the drive saw:
// crafted records, "INDX" blocks, upcase tables and boot sectors fed to it
// sector by sector, at every cluster size and at starts on no boundary.
#include "survey/volume_evidence.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "tests/support/ntfs_builder.h"

namespace {

void put16(Bytes& bytes, size_t at, uint16_t value) {
  for (int i = 0; i < 2; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void put32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void put64(Bytes& bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A drive as the sectors that hold something; every other one is zeros.
struct CraftedDrive {
  std::map<uint64_t, Bytes> sectors;

  void put(uint64_t sector, const Bytes& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 512) {
      sectors[sector + at / 512] = Bytes(bytes.begin() + at, bytes.begin() + at + 512);
    }
  }

  // Every sector in ascending order, with the bytes that follow it up to a
  // gap, as the pass over the drive hands them on.
  VolumeEvidence evidence() const {
    VolumeEvidence evidence;
    for (auto at = sectors.begin(); at != sectors.end(); ++at) {
      Bytes bytes = at->second;
      auto next = std::next(at);
      if (next != sectors.end() && next->first == at->first + 1) {
        bytes.insert(bytes.end(), next->second.begin(), next->second.end());
      }
      noteSector(evidence, at->first, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    return evidence;
  }
};

// A non-resident attribute of `clusters` clusters at `lcn` whose header
// spans them as NTFS writes it.
void addStream(RecordBuilder& record, uint32_t type, uint64_t lcn, uint64_t clusters,
               uint32_t clusterBytes, const std::u16string& name = u"") {
  uint32_t at = record.nonResident(type, runList({{clusters, static_cast<int64_t>(lcn)}}),
                                   clusters * clusterBytes, name);
  put64(record.bytes(), at + 0x18, clusters - 1);
}

// The first sector of an "INDX" block of directory `directory` with VCN
// `vcn`, its first entry naming a file in it.
Bytes indexBlock(uint64_t vcn, uint64_t directory) {
  Bytes block(512, 0);
  memcpy(block.data(), "INDX", 4);
  put16(block, 0x04, 0x28);
  put16(block, 0x06, 9);
  put64(block, 0x10, vcn);
  put32(block, 0x18, 0x28);  // the first entry at 0x40
  const std::u16string name = u"a.txt";
  put16(block, 0x40 + 0x08, static_cast<uint16_t>(0x10 + 0x42 + 2 * name.size()));
  put16(block, 0x40 + 0x0A, static_cast<uint16_t>(0x42 + 2 * name.size()));
  put64(block, 0x50, directory | uint64_t{1} << 48);
  block[0x50 + 0x40] = static_cast<uint8_t>(name.size());
  return block;
}

Bytes upcaseTable() {
  Bytes table(512, 0);
  for (uint32_t i = 0; i < 256; ++i) {
    put16(table, 2 * i, static_cast<uint16_t>(i >= 'a' && i <= 'z' ? i - 32 : i));
  }
  return table;
}

constexpr uint64_t kMftCluster = 4;
constexpr uint64_t kUpcaseCluster = 300;
constexpr uint64_t kIndexCluster = 400;
constexpr uint64_t kMirrorCluster = 600;

// Records 1 to 15 of an MFT from cluster 4 on, with the upcase table's
// record (10) and the root directory's (5) pointing at their content.
void putVolume(CraftedDrive& drive, uint64_t start, uint32_t clusterSectors, uint64_t at) {
  uint32_t clusterBytes = clusterSectors * 512;
  for (uint32_t number = 1; number < 16; ++number) {
    RecordBuilder record(number == 5 ? 3 : 1);
    record.number(number);
    if (number == 1) {
      addStream(record, 0x80, kMirrorCluster, 1, clusterBytes);
    } else if (number == 10) {
      addStream(record, 0x80, kUpcaseCluster, 131072 / clusterBytes + 1, clusterBytes);
    } else if (number == 5) {
      Bytes root(0x20, 0);
      put32(root, 0x00, 0x30);
      put32(root, 0x08, 4096);
      record.resident(0x90, root, u"$I30");
      addStream(record, 0xA0, kIndexCluster, 8192 / clusterBytes + 1, clusterBytes, u"$I30");
    }
    drive.put(at + 2 * number, record.finish());
  }
  drive.put(start + kUpcaseCluster * clusterSectors, upcaseTable());
  // Blocks of 4096 bytes count their VCNs in clusters, or in 512-byte
  // units when a cluster is larger than a block.
  uint64_t vcnBytes = clusterBytes <= 4096 ? clusterBytes : 512;
  drive.put(start + kIndexCluster * clusterSectors, indexBlock(0, 5));
  drive.put(start + kIndexCluster * clusterSectors + 8, indexBlock(4096 / vcnBytes, 5));
}

struct PairCase {
  uint64_t start;
  uint32_t clusterSectors;
  bool mirrorCopy;  // the mirror holds records 0 to 15 too
};

void PrintTo(const PairCase& c, std::ostream* out) {
  *out << "start " << c.start << ", " << c.clusterSectors << " sectors a cluster"
       << (c.mirrorCopy ? ", mirror" : "");
}

class PairVote : public testing::TestWithParam<PairCase> {};

TEST_P(PairVote, FindsStartClusterSizeAndMftOffset) {
  const PairCase& c = GetParam();
  CraftedDrive drive;
  uint64_t mft = c.start + kMftCluster * c.clusterSectors;
  putVolume(drive, c.start, c.clusterSectors, mft);
  if (c.mirrorCopy) {
    putVolume(drive, c.start, c.clusterSectors, c.start + kMirrorCluster * c.clusterSectors);
  }
  std::vector<FoundVolume> volumes = inferVolumes(drive.evidence(), uint64_t{1} << 30);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].start, c.start);
  EXPECT_EQ(volumes[0].clusterSectors, c.clusterSectors);
  EXPECT_EQ(volumes[0].mftOffset, kMftCluster * c.clusterSectors);
  EXPECT_EQ(volumes[0].startSource, NumberSource::Records);
  EXPECT_EQ(volumes[0].pairsAgreeing, 3u);
}

std::vector<PairCase> pairCases() {
  std::vector<PairCase> cases;
  for (uint32_t cluster = 1; cluster <= 128; cluster *= 2) {
    cases.push_back({0, cluster, false});
    cases.push_back({63, cluster, false});
    cases.push_back({100001, cluster, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, PairVote, testing::ValuesIn(pairCases()));

Bytes bootSector(uint32_t clusterSectors, uint64_t total, uint64_t mftCluster) {
  Bytes boot(512, 0);
  memcpy(boot.data() + 3, "NTFS    ", 8);
  put16(boot, 0x0B, 512);
  boot[0x0D] = static_cast<uint8_t>(clusterSectors);
  put64(boot, 0x28, total);
  put64(boot, 0x30, mftCluster);
  put64(boot, 0x38, 2);
  put16(boot, 0x1FE, 0xAA55);
  return boot;
}

// Records 1 to 15 without streams, from `at` on.
void putPlainRecords(CraftedDrive& drive, uint64_t at) {
  for (uint32_t number = 1; number < 16; ++number) {
    drive.put(at + 2 * number, RecordBuilder().number(number).finish());
  }
}

struct BootCase {
  const char* title;
  bool first;    // the boot sector in the volume's first sector
  bool backup;   // its copy in the volume's last sector
  bool records;  // the MFT's records in their place
  NumberSource source;
};

void PrintTo(const BootCase& c, std::ostream* out) { *out << c.title; }

class BootSectors : public testing::TestWithParam<BootCase> {};

// A boot sector is the volume's first sector or its last: the copy at the
// other end, or the MFT's records, tell which.
TEST_P(BootSectors, NameTheVolumeFromEitherEnd) {
  const BootCase& c = GetParam();
  const uint64_t start = 5000;
  const uint64_t total = 99999;
  CraftedDrive drive;
  if (c.first) {
    drive.put(start, bootSector(8, total, kMftCluster));
  }
  if (c.backup) {
    drive.put(start + total, bootSector(8, total, kMftCluster));
  }
  if (c.records) {
    putPlainRecords(drive, start + kMftCluster * 8);
  }
  std::vector<FoundVolume> volumes = inferVolumes(drive.evidence(), uint64_t{1} << 30);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].start, start);
  EXPECT_EQ(volumes[0].end, start + total + 1);
  EXPECT_EQ(volumes[0].clusterSectors, 8u);
  EXPECT_EQ(volumes[0].mftOffset, kMftCluster * 8);
  EXPECT_EQ(volumes[0].startSource, c.source);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootSectors,
    testing::Values(BootCase{"BothEnds", true, true, false, NumberSource::BootSector},
                    BootCase{"BothEndsAndRecords", true, true, true, NumberSource::BootSector},
                    BootCase{"FirstAndRecords", true, false, true, NumberSource::BootSector},
                    BootCase{"FirstAlone", true, false, false, NumberSource::BootSector},
                    BootCase{"BackupAndRecords", false, true, true,
                             NumberSource::BackupBootSector}),
    [](const testing::TestParamInfo<BootCase>& info) { return std::string(info.param.title); });

struct HostileCase {
  const char* title;
  uint64_t sector;
  Bytes bytes;
};

Bytes withByte(Bytes bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// Sectors that look like what the pass looks for but are not: each notes
// nothing.
TEST(VolumeEvidence, NotesNothingOfDamagedStructures) {
  Bytes record = RecordBuilder().number(3).finish();
  Bytes block = indexBlock(0, 5);
  CraftedDrive intact;
  intact.put(1000, record);
  intact.put(2000, block);
  intact.put(3000, bootSector(8, 99999, 4));
  VolumeEvidence noted = intact.evidence();
  ASSERT_EQ(noted.groups.size(), 1u);
  ASSERT_EQ(noted.indexBlocks.size(), 1u);
  ASSERT_EQ(noted.boots.size(), 1u);
  const HostileCase cases[] = {
      {"RecordWithBrokenFixup", 1000, withByte(record, 510, 0x77)},
      {"RecordNumberedBeyondItsPlace", 4, RecordBuilder().number(3).finish()},
      {"RecordWithoutSequence", 1000, withByte(withByte(record, 6, 0), 7, 0)},
      {"RecordAttributesOutside", 1000, withByte(withByte(record, 0x14, 0xFF), 0x15, 0x7F)},
      {"UnusedRecordNumberedZero", 1000, RecordBuilder(0).number(0).finish()},
      {"IndexEntryPastTheFirstSector", 1000, withByte(block, 0x19, 0x02)},
      {"IndexKeyLongerThanItsName", 1000, withByte(block, 0x4A, 0x60)},
      {"IndexLastEntryOnly", 1000, withByte(block, 0x4C, 0x02)},
      {"BootClusterOfThreeSectors", 1000, bootSector(3, 99999, 4)},
      {"BootMftBeyondTheVolume", 1000, bootSector(8, 99999, 99999)},
      {"BootOfOtherSectorSize", 1000, withByte(bootSector(8, 99999, 4), 0x0C, 0x10)},
  };
  for (const HostileCase& c : cases) {
    CraftedDrive drive;
    drive.put(c.sector, c.bytes);
    VolumeEvidence evidence = drive.evidence();
    EXPECT_TRUE(evidence.groups.empty()) << c.title;
    EXPECT_TRUE(evidence.indexBlocks.empty()) << c.title;
    EXPECT_TRUE(evidence.boots.empty()) << c.title;
    EXPECT_TRUE(inferVolumes(evidence, 1u << 20).empty()) << c.title;
  }
}

}  // namespace
