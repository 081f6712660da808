// Copies of a real ntfs-3g volume with seeded random damage in its MFT,
// each recovered by the built tazzle under a time limit. Whatever the
// damage, a run ends by itself with exit 0 or 2, creates nothing outside
// its output directory, writes no file larger than the volume unless the
// output file system filled up, and leaves the image as it was.
//
// The output directory is a 64 MiB tmpfs: a hostile sparse run of
// petabytes would have a file written out as zeros until the disk is full,
// which must then end the run like any full disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ntfs/byte_view.h"
#include "ntfs/mft_record.h"
#include "tests/robustness/robustness_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/ntfs_builder.h"

namespace {

constexpr uint32_t kVolumeMegabytes = 16;
constexpr uint64_t kSeedsPerKind = 7;
constexpr const char* kTimeLimitSeconds = "20";
constexpr uint32_t kRecordBytes = 1024;

constexpr uint32_t kFileNameType = 0x30;
constexpr uint32_t kDataType = 0x80;
constexpr uint32_t kListType = 0x20;
constexpr uint32_t kEndType = 0xFFFFFFFF;

enum class Damage {
  ByteFlips,
  ZeroedSectors,
  SwappedRecords,
  AttributeLengths,
  LoopingParents,
  SelfNamingLists,
  HugeAndSparseRuns,
  Mixed,
};

const char* nameOf(Damage damage) {
  switch (damage) {
    case Damage::ByteFlips:
      return "ByteFlips";
    case Damage::ZeroedSectors:
      return "ZeroedSectors";
    case Damage::SwappedRecords:
      return "SwappedRecords";
    case Damage::AttributeLengths:
      return "AttributeLengths";
    case Damage::LoopingParents:
      return "LoopingParents";
    case Damage::SelfNamingLists:
      return "SelfNamingLists";
    case Damage::HugeAndSparseRuns:
      return "HugeAndSparseRuns";
    case Damage::Mixed:
      return "Mixed";
  }
  return "";
}

struct Attribute {
  uint32_t offset;
  uint32_t type;
  uint32_t length;
};

// The MFT region of one damaged copy and the damage done to it.
class Damager {
 public:
  Damager(Bytes& image, const RealVolume& volume, uint64_t seed)
      : image_(image), volume_(volume), random_(seed) {}

  void apply(Damage damage) {
    switch (damage) {
      case Damage::ByteFlips:
        return flipBytes();
      case Damage::ZeroedSectors:
        return zeroSectors();
      case Damage::SwappedRecords:
        return swapRecords();
      case Damage::AttributeLengths:
        return breakAttributeLengths();
      case Damage::LoopingParents:
        return loopParents();
      case Damage::SelfNamingLists:
        return addSelfNamingLists();
      case Damage::HugeAndSparseRuns:
        return inflateRuns();
      case Damage::Mixed:
        for (uint64_t i = 1 + pick(3); i > 0; --i) {
          apply(static_cast<Damage>(pick(static_cast<uint64_t>(Damage::Mixed))));
        }
        return;
    }
  }

 private:
  uint64_t pick(uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }

  size_t recordAt(uint64_t record) const {
    return static_cast<size_t>(volume_.mftSector * 512 + record * kRecordBytes);
  }
  size_t regionBytes() const { return static_cast<size_t>(volume_.mftRecords * kRecordBytes); }

  // The record as NTFS wrote it (fixups undone); false for one that is not
  // an intact record in use.
  bool load(uint64_t record, Bytes& fixed, uint16_t& usn) const {
    size_t at = recordAt(record);
    fixed.assign(image_.begin() + at, image_.begin() + at + kRecordBytes);
    ByteView view{fixed.data(), kRecordBytes};
    usn = view.le16(view.le16(4));
    return view.le32(0) == kRecordSignature && (view.le16(0x16) & 1) != 0 &&
           applyFixups(fixed.data(), kRecordBytes);
  }

  void store(uint64_t record, Bytes fixed, uint16_t usn) {
    protectRecord(fixed, usn);
    memcpy(image_.data() + recordAt(record), fixed.data(), kRecordBytes);
  }

  static std::vector<Attribute> attributesOf(const Bytes& fixed) {
    std::vector<Attribute> found;
    ByteView view{fixed.data(), kRecordBytes};
    uint64_t at = view.le16(0x14);
    while (at + 16 < kRecordBytes && view.le32(at) != kEndType) {
      uint32_t length = view.le32(at + 4);
      if (length == 0 || at + length > kRecordBytes) break;
      found.push_back(Attribute{static_cast<uint32_t>(at), view.le32(at), length});
      at += length;
    }
    return found;
  }

  // Records in use; the system records below 16 only now and then, so
  // that most damage lands on the tree.
  std::vector<uint64_t> recordsInUse() {
    std::vector<uint64_t> found;
    Bytes fixed;
    uint16_t usn;
    for (uint64_t n = 0; n < volume_.mftRecords; ++n) {
      if ((n >= 16 || pick(8) == 0) && load(n, fixed, usn)) found.push_back(n);
    }
    return found;
  }

  uint64_t anyInUse() {
    std::vector<uint64_t> records = recordsInUse();
    return records.empty() ? 0 : records[pick(records.size())];
  }

  void flipBytes() {
    for (uint64_t i = 1 + pick(64); i > 0; --i) {
      image_[recordAt(0) + pick(regionBytes())] ^= static_cast<uint8_t>(1 + pick(255));
    }
  }

  void zeroSectors() {
    for (uint64_t i = 1 + pick(8); i > 0; --i) {
      memset(image_.data() + recordAt(0) + pick(regionBytes() / 512) * 512, 0, 512);
    }
  }

  void swapRecords() {
    for (uint64_t i = 1 + pick(6); i > 0; --i) {
      uint64_t a = anyInUse();
      uint64_t b = pick(volume_.mftRecords);
      std::swap_ranges(image_.begin() + recordAt(a), image_.begin() + recordAt(a) + kRecordBytes,
                       image_.begin() + recordAt(b));
    }
  }

  void breakAttributeLengths() {
    const uint32_t lengths[] = {0,     1,     8,          0x10,       0x17,
                                0x3F8, 0x400, 0x7FFFFFFF, 0xFFFFFFF8, 0xFFFFFFFF};
    Bytes fixed;
    uint16_t usn;
    for (uint64_t i = 1 + pick(8); i > 0; --i) {
      uint64_t record = anyInUse();
      if (!load(record, fixed, usn)) continue;
      std::vector<Attribute> attributes = attributesOf(fixed);
      if (attributes.empty()) continue;
      const Attribute& victim = attributes[pick(attributes.size())];
      uint32_t value = pick(3) == 0 ? static_cast<uint32_t>(random_()) : lengths[pick(10)];
      switch (pick(4)) {
        case 0:  // the attribute's own length
        case 1:
          putLe32(fixed, victim.offset + 4, value);
          break;
        case 2:  // a resident value's length, or a run list's offset
          if (fixed[victim.offset + 8] == 0) {
            putLe32(fixed, victim.offset + 0x10, value);
          } else {
            putLe16(fixed, victim.offset + 0x20, static_cast<uint16_t>(value));
          }
          break;
        default:  // a resident value's offset, or a non-resident data size
          if (fixed[victim.offset + 8] == 0) {
            putLe16(fixed, victim.offset + 0x14, static_cast<uint16_t>(value));
          } else {
            putLe64(fixed, victim.offset + 0x30, random_());
          }
          break;
      }
      store(record, fixed, usn);
    }
  }

  // Sets the parent of every $FILE_NAME of `record` to `parent`.
  void reparent(uint64_t record, uint64_t parent) {
    Bytes fixed;
    uint16_t usn;
    if (!load(record, fixed, usn)) return;
    for (const Attribute& attribute : attributesOf(fixed)) {
      if (attribute.type == kFileNameType && fixed[attribute.offset + 8] == 0) {
        uint32_t value =
            attribute.offset + ByteView{fixed.data(), kRecordBytes}.le16(attribute.offset + 0x14);
        putLe(fixed, value, parent, 6);
      }
    }
    store(record, fixed, usn);
  }

  void loopParents() {
    std::vector<uint64_t> records = recordsInUse();
    if (records.size() < 2) return;
    for (uint64_t loop = 1 + pick(2); loop > 0; --loop) {
      std::vector<uint64_t> members;
      for (uint64_t i = 1 + pick(4); i > 0; --i) members.push_back(records[pick(records.size())]);
      if (members.size() == 1) {
        // Through the root: the root itself gets a parent below it.
        members.push_back(5);
      }
      for (size_t i = 0; i < members.size(); ++i) {
        reparent(members[i], members[(i + 1) % members.size()]);
      }
    }
  }

  // Replaces the record's attributes from its $DATA (or its first
  // $FILE_NAME) on with a resident attribute list whose entries name the
  // record itself and `other`; with `hideNames` its names are hidden too,
  // so that the name lookup goes through the list as well.
  void listToSelf(uint64_t record, uint64_t other, bool hideNames) {
    Bytes fixed;
    uint16_t usn;
    if (!load(record, fixed, usn)) return;
    std::vector<Attribute> attributes = attributesOf(fixed);
    uint32_t from = 0;
    for (const Attribute& attribute : attributes) {
      if (attribute.type == kDataType && from == 0) from = attribute.offset;
      if (attribute.type == kFileNameType && hideNames) putLe32(fixed, attribute.offset, 0x31);
    }
    if (from == 0) return;
    const uint64_t named[] = {record, other, record, other};
    const uint32_t types[] = {kDataType, kDataType, kFileNameType, kFileNameType};
    uint32_t length = 0x18 + 4 * 0x20;
    if (from + length + 8 > kRecordBytes - 8) return;
    Bytes list(length, 0);
    putLe32(list, 0, kListType);
    putLe32(list, 4, length);
    putLe32(list, 0x10, 4 * 0x20);
    putLe16(list, 0x14, 0x18);
    for (int i = 0; i < 4; ++i) {
      size_t entry = 0x18 + 0x20 * i;
      putLe32(list, entry, types[i]);
      putLe16(list, entry + 4, 0x20);
      list[entry + 7] = 0x1A;
      for (int b = 0; b < 6; ++b)
        list[entry + 0x10 + b] = static_cast<uint8_t>(named[i] >> (8 * b));
    }
    memcpy(fixed.data() + from, list.data(), length);
    putLe32(fixed, from + length, kEndType);
    store(record, fixed, usn);
  }

  void addSelfNamingLists() {
    for (uint64_t i = 1 + pick(3); i > 0; --i) {
      uint64_t a = anyInUse();
      uint64_t b = pick(2) == 0 ? a : anyInUse();
      listToSelf(a, b, pick(2) == 0);
      if (b != a) listToSelf(b, a, pick(2) == 0);
    }
  }

  // Rewrites the run list of a non-resident $DATA that ends its record.
  void inflateRuns() {
    Bytes fixed;
    uint16_t usn;
    for (uint64_t i = 1 + pick(4); i > 0; --i) {
      uint64_t record = anyInUse();
      if (!load(record, fixed, usn)) continue;
      std::vector<Attribute> attributes = attributesOf(fixed);
      if (attributes.empty()) continue;
      const Attribute& data = attributes.back();
      if (data.type != kDataType || fixed[data.offset + 8] == 0) continue;
      uint32_t runs = data.offset + ByteView{fixed.data(), kRecordBytes}.le16(data.offset + 0x20);
      Bytes list;
      uint64_t dataSize = 0;
      switch (pick(4)) {
        case 0:  // one sparse run of a petabyte: 2^38 clusters of 4 KiB
          list = {0x08, 0, 0, 0, 0, 0x40, 0, 0, 0, 0};
          dataSize = uint64_t{1} << 50;
          break;
        case 1:  // a run of 2^40 clusters from cluster 1: far beyond the drive
          list = {0x16, 0, 0, 0, 0, 0, 1, 1, 0};
          dataSize = uint64_t{1} << 52;
          break;
        case 2:  // the longest run there is, at a negative cluster
          list = {0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00};
          dataSize = ~uint64_t{0};
          break;
        default:  // sparse petabytes, then a real run
          list = {0x08, 0, 0, 0, 0, 0x40, 0, 0, 0, 0x11, 0x04, 0x10, 0x00};
          dataSize = (uint64_t{1} << 50) + 16384;
          break;
      }
      uint32_t length = (runs - data.offset + static_cast<uint32_t>(list.size()) + 7) & ~7u;
      if (data.offset + length + 8 > kRecordBytes - 8) continue;
      memcpy(fixed.data() + runs, list.data(), list.size());
      putLe32(fixed, data.offset + 4, length);
      putLe32(fixed, data.offset + length, kEndType);
      putLe64(fixed, data.offset + 0x28, dataSize);  // allocated
      putLe64(fixed, data.offset + 0x30, dataSize);  // data size
      putLe64(fixed, data.offset + 0x38, dataSize);  // initialised
      store(record, fixed, usn);
    }
  }

  Bytes& image_;
  const RealVolume& volume_;
  std::mt19937_64 random_;
};

void PrintTo(Damage damage, std::ostream* out) { *out << nameOf(damage); }

class CorruptionSweep : public testing::TestWithParam<Damage> {
 protected:
  TempDir work;
  std::string out = work.file("out");
  std::string start = work.file("start");
};

TEST_P(CorruptionSweep, EveryDamagedCopyEndsCleanlyInsideItsOutput) {
  RealVolume volume = makeRealVolume(work.file("volume.img"), kVolumeMegabytes);
  ASSERT_FALSE(HasFailure());
  mkdir(out.c_str(), 0755);
  mkdir(start.c_str(), 0755);
  TmpfsMount output(out, "64m");
  ASSERT_TRUE(output.mounted());
  const Bytes pristine = readImage(volume.image);
  const uint64_t volumeBytes = pristine.size();
  std::string copy = work.file("damaged.img");
  for (uint64_t seed = 1; seed <= kSeedsPerKind; ++seed) {
    std::string name = std::string(nameOf(GetParam())) + " seed " + std::to_string(seed);
    SCOPED_TRACE(name);
    Bytes damaged = pristine;
    Damager(damaged, volume, seed * 1000 + static_cast<uint64_t>(GetParam())).apply(GetParam());
    writeFileBytes(copy, damaged);
    emptyDirectory(out);

    std::vector<std::string> command = {"timeout", "-s", "KILL", kTimeLimitSeconds, tazzleBinary()};
    for (const std::string& argument : volume.arguments(out)) command.push_back(argument);
    ProcessResult result = runProgram(command, {{"TAZZLE_DRIVES", copy}}, start);

    bool diskFull = result.out.ends_with("tazzle: No space left on device\n");
    EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 2)
        << "exit " << result.exitCode << (result.exitCode == 128 + 9 ? " (time limit)" : "") << "\n"
        << result.err << result.out.substr(result.out.size() > 2000 ? result.out.size() - 2000 : 0);
    // A run that ends with 2 says why: a last line, or the summary's count
    // of what it could not read or keep.
    EXPECT_NE(result.err.find(" entries given up\n"), std::string::npos) << result.err;
    if (result.exitCode == 2) {
      EXPECT_TRUE(result.out.rfind("\ntazzle: ") != std::string::npos ||
                  result.err.find(" 0 unreadable, ") == std::string::npos ||
                  result.err.find(" 0 files with damage, 0 entries given up") == std::string::npos)
          << result.out << result.err;
    }
    EXPECT_TRUE(listTree(start).empty()) << "created outside the output directory";
    EXPECT_EQ(directoryEntries(work.path()),
              (std::vector<std::string>{"damaged.img", "out", "start", "volume.img"}));
    TreeSurvey survey = surveyTree(out);
    size_t lastLine = result.out.rfind('\n', result.out.size() > 1 ? result.out.size() - 2 : 0);
    printf("%s: exit %d, %llu entries, largest file %llu bytes; last line: %s", name.c_str(),
           result.exitCode, static_cast<unsigned long long>(survey.entries),
           static_cast<unsigned long long>(survey.largestAllocated),
           result.out.substr(lastLine == std::string::npos ? 0 : lastLine + 1).c_str());
    EXPECT_TRUE(survey.strangeEntries.empty()) << survey.strangeEntries.front();
    if (!diskFull) {
      EXPECT_LE(survey.largestAllocated, volumeBytes) << survey.largestPath;
    }
    EXPECT_TRUE(readImage(copy) == damaged) << "the drive was written";
    if (HasFailure()) {
      std::string kept = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") +
                         "/tazzle-sweep-" + nameOf(GetParam()) + "-" + std::to_string(seed) +
                         ".img";
      writeFileBytes(kept, damaged);
      ADD_FAILURE() << "damaged image kept at " << kept << "; run: TAZZLE_DRIVES=" << kept << " "
                    << tazzleBinary() << " 0 0 " << volume.totalSectors << " "
                    << volume.clusterSectors << " " << volume.mftSector << " OUTDIR";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, CorruptionSweep,
                         testing::Values(Damage::ByteFlips, Damage::ZeroedSectors,
                                         Damage::SwappedRecords, Damage::AttributeLengths,
                                         Damage::LoopingParents, Damage::SelfNamingLists,
                                         Damage::HugeAndSparseRuns, Damage::Mixed),
                         [](const testing::TestParamInfo<Damage>& info) {
                           return std::string(nameOf(info.param));
                         });

}  // namespace
