// A drive with bad sectors, a full output disk and a read-only output
// directory, each met by the built tazzle.
//
// The bad sectors come from tests/robustness/fail_pread.c, preloaded into
// the run: the platform layer reads drives with pread, so a read touching
// a listed sector fails as on a failing disk. A sector that can't be read
// costs that sector: the scan passes over it, a file's content gets zeros
// there and a mark on its line, the log names the stretch, and the run
// ends with 2. The output file systems are small tmpfs mounts (the tests
// need root).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/robustness/robustness_support.h"
#include "tests/support/crafted_volume.h"
#include "tests/support/fixtures.h"
#include "tests/support/ntfs_builder.h"
#include "tests/support/wof_encoders.h"

namespace {

using namespace crafted;  // record n at sector 127 + 2n

constexpr uint64_t kTotalSectors = 4096;
constexpr uint64_t kStamp = 126000000000000000ull;  // 2000-04-14, in 100 ns since 1601

// Run A: clusters 100 and 101 (sectors 863 to 878); run B: clusters 200
// and 201 (sectors 1663 to 1678).
constexpr uint64_t kRunBSecondCluster = kFirstSector + 201 * kClusterSectors;  // sector 1671
constexpr uint64_t kBetweenRecordsAndData = 400;

Bytes pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 12));
  return bytes;
}

Bytes text(const std::string& content) { return Bytes(content.begin(), content.end()); }

std::string lines(const std::vector<std::string>& records) {
  std::string log = "\n";  // the root's record
  for (const std::string& line : records) log += line + "\n";
  return log;
}

class FailingIo : public testing::Test {
 protected:
  TempDir work;
  std::string out = work.file("out");
  VolumeBuilder volume{work.file("disk.img"), kTotalSectors, kFirstSector, kClusterSectors,
                       kMftOffset};

  void SetUp() override {
    mkdir(out.c_str(), 0755);
    volume.putRoot();
  }

  void putFile(uint64_t record, uint64_t parent, const std::u16string& name, const Bytes& content) {
    RecordBuilder file(kFile);
    file.standardInformation({kStamp, kStamp, kStamp, kStamp}, 0)
        .fileName(parent, name)
        .data(content);
    volume.putRecord(record, file.finish());
  }

  // before.txt, runs.bin (runs A and B, 16 KiB), after.txt.
  void putThreeFiles() {
    putFile(16, kRoot, u"before.txt", text("before"));
    RecordBuilder runs(kFile);
    runs.standardInformation({kStamp, kStamp, kStamp, kStamp}, 0)
        .fileName(kRoot, u"runs.bin")
        .data(runList({{2, 100}, {2, 100}}), 4 * kClusterBytes);
    volume.putRecord(17, runs.finish());
    volume.putCluster(100, pattern(4 * kClusterBytes, 1));  // clusters 100 to 103
    volume.putCluster(200, pattern(2 * kClusterBytes, 2));
    putFile(18, kRoot, u"after.txt", text("after"));
  }

  ProcessResult run(const std::map<std::string, std::string>& environment) const {
    std::vector<std::string> command = {tazzleBinary()};
    for (const std::string& argument : volume.arguments(out, kTotalSectors)) {
      command.push_back(argument);
    }
    return runProgram(command, environment, work.path());
  }

  ProcessResult runWithBadSectors(const std::string& sectors) const {
    return run(failingReadsEnvironment(sectors, volume.path()));
  }

  std::string content(const std::string& path) const {
    Bytes bytes = readFileBytes(out + "/" + path);
    return std::string(bytes.begin(), bytes.end());
  }

  int64_t modificationSeconds(const std::string& path) const {
    struct stat info;
    return stat((out + "/" + path).c_str(), &info) == 0 ? info.st_mtim.tv_sec : -1;
  }
};

constexpr int64_t kStampSeconds = static_cast<int64_t>(kStamp / 10000000) - 11644473600LL;

TEST_F(FailingIo, ShimLeavesGoodSectorsAlone) {
  putThreeFiles();
  ProcessResult result = runWithBadSectors("5000");  // behind the drive's end
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.out, lines({"\\before.txt", "\\runs.bin", "\\after.txt"}));
  Bytes expected = pattern(4 * kClusterBytes, 1);
  Bytes runB = pattern(2 * kClusterBytes, 2);
  std::copy(runB.begin(), runB.end(), expected.begin() + 2 * kClusterBytes);
  EXPECT_EQ(readFileBytes(out + "/runs.bin"), expected);
}

struct ScanFailure {
  const char* name;
  int error;           // errno of the failed read
  const char* reason;  // the system's text for it
};

void PrintTo(const ScanFailure& failure, std::ostream* out) { *out << failure.name; }

class ScanOnFailingDrive : public FailingIo, public testing::WithParamInterface<ScanFailure> {};

TEST_P(ScanOnFailingDrive, PassesOverTheSectorWithTheReason) {
  putThreeFiles();
  std::map<std::string, std::string> environment =
      failingReadsEnvironment(std::to_string(kBetweenRecordsAndData), volume.path());
  environment["TAZZLE_FAIL_ERRNO"] = std::to_string(GetParam().error);
  ProcessResult result = run(environment);
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_EQ(result.out, lines({"\\before.txt", "\\runs.bin", "\\after.txt"}) +
                            "tazzle: sectors 400-400 unreadable (" + GetParam().reason + ")\n");
  EXPECT_NE(result.err.find(" stepped over, 1 unreadable, in "), std::string::npos) << result.err;
  EXPECT_EQ(content("before.txt"), "before");
  EXPECT_EQ(content("after.txt"), "after");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ScanOnFailingDrive,
    testing::Values(ScanFailure{"InputOutput", EIO, "Input/output error"},
                    ScanFailure{"NoDevice", ENXIO, "No such device or address"}),
    [](const testing::TestParamInfo<ScanFailure>& info) { return std::string(info.param.name); });

TEST_F(FailingIo, BadSectorsInAFileAreZerosAndTheFileIsKept) {
  putThreeFiles();
  uint64_t bad = kRunBSecondCluster + 3;
  ProcessResult result = runWithBadSectors(std::to_string(bad) + "," + std::to_string(bad + 2) +
                                           "-" + std::to_string(bad + 3));
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_EQ(result.out, lines({"\\before.txt", "\\runs.bin (3 sectors unreadable)",
                               "tazzle: sectors " + std::to_string(bad) + "-" +
                                   std::to_string(bad) + " unreadable (Input/output error)",
                               "tazzle: sectors " + std::to_string(bad + 2) + "-" +
                                   std::to_string(bad + 3) + " unreadable (Input/output error)",
                               "\\after.txt"}));
  // Every byte but those of the three sectors, and the file's times.
  Bytes expected = pattern(4 * kClusterBytes, 1);
  Bytes runB = pattern(2 * kClusterBytes, 2);
  std::copy(runB.begin(), runB.end(), expected.begin() + 2 * kClusterBytes);
  size_t at = 3 * kClusterBytes + 3 * 512;
  std::fill(expected.begin() + at, expected.begin() + at + 512, 0);
  std::fill(expected.begin() + at + 1024, expected.begin() + at + 2048, 0);
  EXPECT_EQ(readFileBytes(out + "/runs.bin"), expected);
  EXPECT_EQ(modificationSeconds("runs.bin"), kStampSeconds);
  EXPECT_EQ(modificationSeconds("after.txt"), kStampSeconds);
  EXPECT_NE(result.err.find("3 files and 0 directories recovered, 1 files with damage"),
            std::string::npos)
      << result.err;
}

// A file compressed by WOF whose stream has a bad sector: the chunks over
// it are zeros, the others exact, the sector named and counted on the line.
TEST_F(FailingIo, BadSectorInACompressedStreamCostsItsChunks) {
  Bytes content = sampleContent(12 * 4096, 5);
  std::vector<Bytes> chunks = wofChunks(content, 0);
  Bytes stream = wofStream(chunks);
  ASSERT_GT(stream.size(), 2 * kClusterBytes);
  uint64_t clusters = (stream.size() + kClusterBytes - 1) / kClusterBytes;
  Bytes stored = stream;
  stored.resize(clusters * kClusterBytes, 0);
  volume.putCluster(300, stored);
  RecordBuilder file(kFile);
  file.standardInformation({kStamp, kStamp, kStamp, kStamp}, 0).fileName(kRoot, u"wof.bin");
  file.nonResident(0x80, runList({{12, 0}}), content.size());
  file.nonResident(0x80, runList({{clusters, 300}}), stream.size(), u"WofCompressedData");
  file.resident(0xC0, wofReparseValue(0));
  volume.putRecord(16, file.finish());
  uint64_t bad = kFirstSector + 301 * kClusterSectors + 2;  // in the stream's second cluster
  ProcessResult result = runWithBadSectors(std::to_string(bad));
  EXPECT_EQ(result.exitCode, 2) << result.err;
  // The chunks that share bytes with the bad sector, counted from the
  // table's end.
  uint64_t badFirst = kClusterBytes + 2 * 512 - 4 * (chunks.size() - 1);
  uint64_t badLimit = badFirst + 512;
  uint64_t at = 0;
  std::vector<size_t> hit;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (at < badLimit && badFirst < at + chunks[i].size()) hit.push_back(i);
    at += chunks[i].size();
  }
  ASSERT_FALSE(hit.empty());
  std::string damaged =
      std::to_string(hit.size()) + " damaged chunk" + (hit.size() == 1 ? "" : "s");
  EXPECT_EQ(result.out,
            lines({"\\wof.bin (" + damaged + " written as zeros) (1 sectors unreadable)",
                   "tazzle: sectors " + std::to_string(bad) + "-" + std::to_string(bad) +
                       " unreadable (Input/output error)"}));
  Bytes expected = content;
  for (size_t i : hit) {
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(i * 4096),
              expected.begin() + static_cast<std::ptrdiff_t>(i * 4096 + 4096), 0);
  }
  EXPECT_TRUE(readFileBytes(out + "/wof.bin") == expected);
  EXPECT_EQ(modificationSeconds("wof.bin"), kStampSeconds);
}

TEST_F(FailingIo, BadSectorInARecordsClusterCostsTheRecordNothing) {
  putThreeFiles();
  // The scan ends behind record 18 and so never reads the bad sector, which
  // lies in the record's cluster but not in the record: the record's own
  // read takes its 1024 bytes alone.
  uint64_t endSector = volume.recordSector(18) + 2;
  std::vector<std::string> command = {tazzleBinary()};
  for (const std::string& argument : volume.arguments(out, endSector)) command.push_back(argument);
  ProcessResult result =
      runProgram(command, failingReadsEnvironment(std::to_string(endSector + 4), volume.path()));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, lines({"\\before.txt", "\\runs.bin", "\\after.txt"}));
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"after.txt", "before.txt", "runs.bin"}));
}

TEST_F(FailingIo, FullOutputDiskStopsTheRunAndKeepsTheFinishedFiles) {
  TmpfsMount small(out, "64k");
  ASSERT_TRUE(small.mounted());
  putFile(16, kRoot, u"first.txt", text("finished before the disk filled"));
  RecordBuilder big(kFile);
  big.fileName(kRoot, u"big.bin").data(runList({{40, 100}}), 40 * kClusterBytes);
  volume.putRecord(17, big.finish());
  volume.putCluster(100, pattern(40 * kClusterBytes, 3));
  putFile(18, kRoot, u"never.txt", text("x"));
  ProcessResult result = run({{"TAZZLE_DRIVES", volume.path()}});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, lines({"\\first.txt", "\\big.bin (No space left on device)"}) +
                            "tazzle: No space left on device\n");
  EXPECT_EQ(content("first.txt"), "finished before the disk filled");
  EXPECT_EQ(modificationSeconds("first.txt"), kStampSeconds);
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"big.bin", "first.txt"}));
}

// Small files are written by threads of their own after their lines are
// logged. One whose writes fail there (a disk that went bad, not a full
// one: that is met at once) still stops the run with the reason, counts as
// given up, and a run that goes on starts again at its record; what came
// before stays whole.
TEST_F(FailingIo, FileThatFailsAfterItsLineStopsTheRunAtItsRecord) {
  putFile(16, kRoot, u"first.txt", text("written before"));
  putFile(17, kRoot, u"victim.txt", text("never written"));
  putFile(18, kRoot, u"third.txt", text("after it"));
  std::map<std::string, std::string> environment = failingReadsEnvironment("", volume.path());
  environment["TAZZLE_FAIL_WRITE"] = "victim.txt";
  ProcessResult result = run(environment);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out.rfind(lines({"\\first.txt", "\\victim.txt"}), 0), 0u) << result.out;
  EXPECT_NE(result.out.find("tazzle: Input/output error\n"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find(", 1 entries given up"), std::string::npos) << result.err;
  // Record 17 lies at sector 127 + 2 * 17.
  EXPECT_NE(result.err.find("tazzle: to go on: tazzle --from " + std::to_string(127 + 2 * 17)),
            std::string::npos)
      << result.err;
  EXPECT_EQ(content("first.txt"), "written before");
  EXPECT_EQ(modificationSeconds("first.txt"), kStampSeconds);
}

// Under a low limit on open files (64), the directories held open, the
// files waiting for the writers and the writers' own share it: every file
// of a tree of many directories still comes back.
TEST_F(FailingIo, FewOpenFilesStillRecoverEveryFile) {
  constexpr int kDirectories = 40;
  constexpr int kFilesEach = 5;
  uint64_t record = 16;
  std::vector<std::string> expected;
  for (int d = 0; d < kDirectories; ++d) {
    uint64_t directory = record++;
    std::u16string dirName = u"d" + std::u16string(1, static_cast<char16_t>(u'A' + d % 26)) +
                             std::u16string(1, static_cast<char16_t>(u'0' + d / 26));
    RecordBuilder folder(kDirectory);
    folder.standardInformation({kStamp, kStamp, kStamp, kStamp}, 0).fileName(kRoot, dirName);
    volume.putRecord(directory, folder.finish());
    std::string dirText(dirName.begin(), dirName.end());
    expected.push_back(dirText + "/");
    for (int f = 0; f < kFilesEach; ++f) {
      std::u16string fileName = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + f));
      putFile(record++, directory, fileName, text(dirText + "/" + std::to_string(f)));
      expected.push_back(dirText + "/f" + std::to_string(f));
    }
  }
  std::vector<std::string> command = {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\"",
                                      tazzleBinary()};
  for (const std::string& argument : volume.arguments(out, kTotalSectors)) {
    command.push_back(argument);
  }
  ProcessResult result = runProgram(command, {{"TAZZLE_DRIVES", volume.path()}}, work.path());
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listTree(out), expected);
  for (const std::string& entry : expected) {
    if (entry.back() != '/') {
      EXPECT_EQ(content(entry),
                entry.substr(0, entry.size() - 3) + "/" + entry.substr(entry.size() - 1));
    }
  }
}

TEST_F(FailingIo, ReadOnlyOutputStopsTheRunWithTheSystemsReason) {
  TmpfsMount readOnly(out, "1m");
  ASSERT_TRUE(readOnly.mounted());
  ASSERT_TRUE(readOnly.remountReadOnly());
  RecordBuilder directory(kDirectory);
  directory.fileName(kRoot, u"dir");
  volume.putRecord(16, directory.finish());
  putFile(17, 16, u"file.txt", text("x"));
  putFile(18, kRoot, u"never.txt", text("x"));
  ProcessResult result = run({{"TAZZLE_DRIVES", volume.path()}});
  EXPECT_EQ(result.exitCode, 2);
  // Refused before anything is read.
  EXPECT_EQ(result.out,
            "tazzle: Can't enter the output directory " + out + ": Read-only file system\n");
  EXPECT_TRUE(listTree(out).empty());
}

// Files of many MiB, on an output that fills up or fails.
class LargeOutput : public CraftedVolumeTest {
 protected:
  static constexpr int kFiles = 120;
  static constexpr uint32_t kFileClusters = 256;  // 1 MiB: small enough to be kept
  static constexpr uint64_t kFirstData = 100;     // the first data cluster
  LargeOutput() : CraftedVolumeTest(kFirstSector + (kFirstData + kFiles * kFileClusters + 8) * 8) {}

  static std::string name(int i) {
    std::string digits = std::to_string(i);
    return "f" + std::string(3 - digits.size(), '0') + digits + ".bin";
  }
};

// An output that fills up while files wait for the writers: every file
// before the one that fills it is whole, and the run stops at that one with
// the reason on its own line, as when each file is written before its line.
TEST_F(LargeOutput, StopsAtTheFileThatFillsIt) {
  TmpfsMount small(out, "100m");
  ASSERT_TRUE(small.mounted());
  for (int i = 0; i < kFiles; ++i) {
    uint64_t first = kFirstData + static_cast<uint64_t>(i) * kFileClusters;
    std::string text = name(i);
    RecordBuilder file(kFile);
    file.standardInformation({kStamp, kStamp, kStamp, kStamp}, 0)
        .fileName(kRoot, std::u16string(text.begin(), text.end()))
        .data(runList({{kFileClusters, static_cast<int64_t>(first)}}),
              kFileClusters * kClusterBytes);
    put(16 + i, file);
    volume.putCluster(first, patternBytes(kFileClusters * kClusterBytes, static_cast<uint8_t>(i)));
  }
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 2);
  // The lines: the root's, whole files, the one the disk refused, the reason.
  std::vector<std::string> lines;
  for (size_t at = 0; at < result.out.size();) {
    size_t end = result.out.find('\n', at);
    end = end == std::string::npos ? result.out.size() : end;
    lines.push_back(result.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(lines.size(), 4u) << result.out;
  EXPECT_EQ(lines.front(), "");
  EXPECT_EQ(lines.back(), "tazzle: No space left on device");
  size_t refused = lines.size() - 2;
  int full = static_cast<int>(refused) - 1;   // files before the refused one
  EXPECT_GT(full, kFiles / 2) << result.out;  // most of them waited for the writers
  EXPECT_EQ(lines[refused], "\\" + name(full) + " (No space left on device)") << result.out;
  for (int i = 0; i < full; ++i) {
    ASSERT_EQ(lines[1 + i], "\\" + name(i));
    Bytes bytes = readFileBytes(out + "/" + name(i));
    ASSERT_EQ(bytes, patternBytes(kFileClusters * kClusterBytes, static_cast<uint8_t>(i)))
        << name(i);
  }
  // Record 16 + full lies at sector 127 + 2 * (16 + full).
  EXPECT_NE(
      result.err.find("tazzle: to go on: tazzle --from " + std::to_string(127 + 2 * (16 + full))),
      std::string::npos)
      << result.err;
}

// A file written at once while others still wait for the writers (slowed
// down here) fills the disk only after them: they are whole, and the file
// that does not fit is the one refused, on its own line.
TEST_F(LargeOutput, FileWrittenAtOnceWaitsForTheFilesBeforeIt) {
  TmpfsMount small(out, "100m");
  ASSERT_TRUE(small.mounted());
  constexpr int kSlow = 8;
  for (int i = 0; i < kSlow; ++i) {
    uint64_t first = kFirstData + static_cast<uint64_t>(i) * kFileClusters;
    std::u16string text = u"slow" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    RecordBuilder file(kFile);
    file.standardInformation({kStamp, kStamp, kStamp, kStamp}, 0)
        .fileName(kRoot, text)
        .data(runList({{kFileClusters, static_cast<int64_t>(first)}}),
              kFileClusters * kClusterBytes);
    put(16 + i, file);
    volume.putCluster(first, patternBytes(kFileClusters * kClusterBytes, static_cast<uint8_t>(i)));
  }
  // 100 MiB, beyond what is kept: written by the scan, more than is left.
  constexpr uint32_t kBigClusters = 100 * 256;
  uint64_t bigFirst = kFirstData + kSlow * kFileClusters;
  RecordBuilder big(kFile);
  big.standardInformation({kStamp, kStamp, kStamp, kStamp}, 0)
      .fileName(kRoot, u"big.bin")
      .data(runList({{kBigClusters, static_cast<int64_t>(bigFirst)}}),
            kBigClusters * kClusterBytes);
  put(16 + kSlow, big);
  volume.putCluster(bigFirst, patternBytes(kBigClusters * kClusterBytes, 99));
  std::map<std::string, std::string> environment = failingReadsEnvironment("", volume.path());
  environment["TAZZLE_SLOW_WRITE"] = "slow";
  environment["TAZZLE_SLOW_MS"] = "100";
  ProcessResult result = runProgram(
      [&] {
        std::vector<std::string> command = {tazzleBinary()};
        for (const std::string& argument : volume.arguments(out, totalSectors)) {
          command.push_back(argument);
        }
        return command;
      }(),
      environment, work.path());
  EXPECT_EQ(result.exitCode, 2);
  std::vector<std::string> expected;
  for (int i = 0; i < kSlow; ++i) expected.push_back("\\slow" + std::to_string(i));
  expected.push_back("\\big.bin (No space left on device)");
  EXPECT_EQ(result.out, recordLines(expected) + "tazzle: No space left on device\n");
  for (int i = 0; i < kSlow; ++i) {
    EXPECT_EQ(readFileBytes(out + "/slow" + std::to_string(i)),
              patternBytes(kFileClusters * kClusterBytes, static_cast<uint8_t>(i)));
  }
  EXPECT_NE(
      result.err.find("tazzle: to go on: tazzle --from " + std::to_string(127 + 2 * (16 + kSlow))),
      std::string::npos)
      << result.err;
}

// A file beyond what is kept is written by the scan itself, beside the
// small files the writers write: writes of it that fail end the run at its
// record with the reason on its own line, and it counts as given up; the
// file before it is whole.
TEST_F(LargeOutput, LargeFileThatFailsEndsTheRunOnItsLine) {
  putFile(16, kRoot, u"first.txt", "written before");
  constexpr uint32_t kBigClusters = 8 * 256;  // 8 MiB
  RecordBuilder big(kFile);
  big.standardInformation({kStamp, kStamp, kStamp, kStamp}, 0)
      .fileName(kRoot, u"big.bin")
      .data(runList({{kBigClusters, static_cast<int64_t>(kFirstData)}}),
            kBigClusters * kClusterBytes);
  put(17, big);
  volume.putCluster(kFirstData, patternBytes(kBigClusters * kClusterBytes, 5));
  std::map<std::string, std::string> environment = failingReadsEnvironment("", volume.path());
  environment["TAZZLE_FAIL_WRITE"] = "big.bin";
  std::vector<std::string> command = {tazzleBinary()};
  for (const std::string& argument : volume.arguments(out, totalSectors)) {
    command.push_back(argument);
  }
  ProcessResult result = runProgram(command, environment, work.path());
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, recordLines({"\\first.txt", "\\big.bin (Input/output error)"}) +
                            "tazzle: Input/output error\n");
  EXPECT_NE(result.err.find(", 1 entries given up"), std::string::npos) << result.err;
  // Record 17 lies at sector 127 + 2 * 17.
  EXPECT_NE(result.err.find("tazzle: to go on: tazzle --from " + std::to_string(127 + 2 * 17)),
            std::string::npos)
      << result.err;
  EXPECT_EQ(content("first.txt"), "written before");
}

}  // namespace
