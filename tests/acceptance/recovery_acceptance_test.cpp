// Recovery of real NTFS volumes: mkntfs made them, ntfs-3g wrote a tree of
// awkward files into them, and a copy of each is damaged the way users meet
// it. tazzle, run with the numbers its listing prints for the undamaged
// disk, must bring back every file of the tree at its path, exact.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/acceptance/volumes.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// What the damaged copy lacks (tests/tools/damage_volume.py).
struct Damage {
  const char* kind;
  bool hidesVolume;  // the usual tools can no longer read it
};

const Damage kDamages[] = {
    {"boot", true},      // boot sector and its backup zeroed
    {"boot-mft", true},  // the same, and the $MFT's record and $MFTMirr
    {"root", false},     // the root directory's record zeroed
};
// Without the root's record every parent chain breaks at the root, and the
// level below it is made at the output root: where the root's children
// stand anyway, so every path is the same as with the root intact.

const char* const kVolumeNames[] = {"c512", "c1024", "c4096", "c16384", "c65536", "mft-extents"};

struct AcceptanceCase {
  const char* volume;
  Damage damage;
};

void PrintTo(const AcceptanceCase& c, std::ostream* out) {
  *out << c.volume << " " << c.damage.kind;
}

std::string testName(const std::string& volume, const std::string& damage) {
  std::string name = volume + "_" + damage;
  for (char& c : name) {
    if (c == '-') {
      c = '_';
    }
  }
  return name;
}

// Entries the run made outside its output directory: anything in the work
// directory but the image, the output directory and the directory it ran in,
// and anything in the latter.
std::vector<std::string> strayEntries(const std::string& work) {
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator(work)) {
    std::string name = entry.path().filename().string();
    if (name != "damaged.img" && name != "out" && name != "cwd") {
      stray.push_back(name);
    }
  }
  for (const auto& entry : fs::directory_iterator(work + "/cwd")) {
    stray.push_back("cwd/" + entry.path().filename().string());
  }
  return stray;
}

class RecoveryAcceptance : public ::testing::TestWithParam<AcceptanceCase> {};

TEST_P(RecoveryAcceptance, EveryFileComesBackExact) {
  for (const char* tool : {"python3", "mkntfs", "ntfs-3g", "umount", "fls", "istat", "sfdisk",
                           "fallocate", "sha256sum"}) {
    requireTool(tool);
  }
  if (HasFatalFailure()) {
    return;
  }
  const std::string volumeName = GetParam().volume;
  const Damage damage = GetParam().damage;
  const std::string label = volumeName + " " + damage.kind;

  AcceptanceVolume volume;
  for (const AcceptanceVolume& candidate : acceptanceVolumes()) {
    if (candidate.name == volumeName) {
      volume = candidate;
    }
  }
  ASSERT_FALSE(volume.name.empty()) << "the cache holds no volume " << volumeName;

  // The numbers come from the listing of the undamaged disk, as a user
  // would take them before the damage.
  std::string listing;
  std::vector<ListingRow> rows = listDrive(volume.image, &listing);
  const ListingRow* row = nullptr;
  for (const ListingRow& candidate : rows) {
    if (!candidate.values.empty() && candidate.values[0] == volume.start) {
      row = &candidate;
    }
  }
  ASSERT_TRUE(row != nullptr && row->values.size() == 4)
      << "the listing has no NTFS row starting at sector " << volume.start << ":\n"
      << listing;
  const uint64_t start = row->values[0];
  const uint64_t end = row->values[1];
  const uint64_t cluster = row->values[2];
  const uint64_t mft = row->values[3];
  EXPECT_EQ(end, volume.end) << listing;
  EXPECT_EQ(cluster, volume.clusterSectors) << listing;
  EXPECT_EQ(mft, volume.mftOffset) << listing;

  TempDir work;
  const std::string damaged = work.file("damaged.img");
  ProcessResult damagedCopy =
      runTool("damage_volume.py", {volume.image, damaged, std::to_string(start),
                                   std::to_string(volume.end - volume.start), damage.kind});
  ASSERT_EQ(damagedCopy.exitCode, 0) << damagedCopy.out << damagedCopy.err;

  if (damage.hidesVolume) {
    ProcessResult fls = runProgram({"fls", "-o", std::to_string(start), damaged});
    EXPECT_NE(fls.exitCode, 0) << "fls still reads the damaged copy:\n" << fls.out.substr(0, 2000);
  }

  const std::string hashBefore = fileHash(damaged);
  ASSERT_FALSE(hashBefore.empty());
  fs::create_directory(work.file("out"));
  fs::create_directory(work.file("cwd"));
  ProcessResult run = runTazzle({"0", std::to_string(start), std::to_string(end),
                                 std::to_string(cluster), std::to_string(mft), work.file("out")},
                                {damaged}, work.file("cwd"));
  EXPECT_EQ(run.exitCode, 0) << "last lines of the log:\n"
                             << run.out.substr(run.out.size() > 3000 ? run.out.size() - 3000 : 0)
                             << run.err;
  EXPECT_EQ(fileHash(damaged), hashBefore) << "the run changed the image it read";
  EXPECT_EQ(strayEntries(work.path()), std::vector<std::string>{})
      << "the run made entries outside its output directory";

  ProcessResult expectedLines =
      runTool("expected_lines.py", {damaged, std::to_string(start), std::to_string(end),
                                    std::to_string(cluster), std::to_string(mft)});
  ASSERT_EQ(expectedLines.exitCode, 0) << expectedLines.out << expectedLines.err;
  EXPECT_EQ(countLines(run.out), std::stoull(expectedLines.out))
      << "one line per record sector reached";

  TempDir logs;
  writeFileBytes(logs.file("log"), Bytes(run.out.begin(), run.out.end()));
  std::vector<std::string> compare = {volume.manifest, work.file("out"), "--log", logs.file("log")};
  if (volumeName == "mft-extents" && std::string(damage.kind) == "boot-mft") {
    // Neither record 0 nor its mirror is left to tell where the MFT's
    // later extents lie, so parents there cannot be placed.
    compare.push_back("--without-mft-map");
  }
  ProcessResult compared = runTool("compare_tree.py", compare);
  std::istringstream report(compared.out);
  std::string line;
  while (std::getline(report, line)) {
    if (line.rfind("files ", 0) == 0 || line.rfind("placed elsewhere", 0) == 0) {
      std::cout << label << ": " << line << std::endl;
    }
  }
  EXPECT_EQ(compared.exitCode, 0) << "the recovered tree differs from the one written:\n"
                                  << compared.out << compared.err;
}

std::vector<AcceptanceCase> allCases() {
  std::vector<AcceptanceCase> cases;
  for (const char* volume : kVolumeNames) {
    for (const Damage& damage : kDamages) {
      cases.push_back({volume, damage});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Volumes, RecoveryAcceptance, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<AcceptanceCase>& info) {
                           return testName(info.param.volume, info.param.damage.kind);
                         });

}  // namespace
