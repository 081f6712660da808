/*
 * Builds the list of damage cases, makes a damaged copy of a volume for one of them, and judges
 * what a recovery run left behind. A test first has makeDamagedCopy fill a DamagedCopy, which
 * carries the image path, the command arguments, the hash and any excepted record to the later
 * steps. It then makes a run directory for each build, runs the recovery there, and hands the
 * output tree and log to compareWithManifest. The image name and the "out" and "cwd" directories
 * are shared conventions that strayEntries relies on, so they must change together.
 */
#include "tests/acceptance/damaged_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const Damage kDamages[] = {
    {"boot", true},      // boot sector and its backup zeroed
    {"boot-mft", true},  // the same, and the $MFT's record and $MFTMirr
    {"root", false},     // the root directory's record zeroed
};
// Without the root's record every parent chain breaks at the root, and the
// level below it is made at the output root: where the root's children
// stand anyway, so every path is the same as with the root intact.

const char* const kVolumeNames[] = {"c512",   "c1024",       "c4096", "c16384",
                                    "c65536", "mft-extents", "aged",  "aged-mft-list"};

// Damage of one structure that a user meets on some volumes: one byte of
// the $MFT's name (boot sectors gone too), and one file's run list moved
// over the MFT (boot sectors, record 0 and the mirror gone too).
const AcceptanceCase kSingleDamages[] = {
    {"c4096", {"mft-name", true}},
    {"aged-mft-list", {"mft-name", true}},
    {"c4096", {"run-lcn", true}},
    {"mft-extents", {"run-lcn", true}},
};

const char* const kTools[] = {"python3", "mkntfs", "ntfs-3g",   "umount",   "fls",
                              "istat",   "sfdisk", "fallocate", "sha256sum"};

}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AcceptanceCase.
void PrintTo(const AcceptanceCase& c, std::ostream* out) {
  *out << c.volume << " " << c.damage.kind;
}

// The full product comes first, 8 volumes by 3 damages, then the 4 single cases: 28 in all.
std::vector<AcceptanceCase> acceptanceCases() {
  std::vector<AcceptanceCase> cases;
  for (const char* volume : kVolumeNames) {
    for (const Damage& damage : kDamages) {
      cases.push_back({volume, damage});
    }
  }
  cases.insert(cases.end(), std::begin(kSingleDamages), std::end(kSingleDamages));
  return cases;
}

std::string caseName(const AcceptanceCase& c) {
  std::string name = std::string(c.volume) + "_" + c.damage.kind;
  // GoogleTest parameter names may hold letters, digits and underscores, so "aged-mft-list" with
  // "boot-mft" becomes "aged_mft_list_boot_mft".
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The ASSERT macros need a void function, hence the result through `copy`. They leave this
// function but not its caller, which must check HasFatalFailure before using the copy.
void makeDamagedCopy(const AcceptanceCase& c, const TempDir& work, DamagedCopy* copy) {
  for (const char* tool : kTools) {
    requireTool(tool);
  }
  // Checked after the loop, so that each tool has been asked for first. A failure from earlier in
  // the same test stops here too.
  ASSERT_FALSE(testing::Test::HasFailure()) << "tools are missing";
  for (const AcceptanceVolume& candidate : acceptanceVolumes()) {
    if (candidate.name == c.volume) {
      copy->volume = candidate;
    }
  }
  const AcceptanceVolume& volume = copy->volume;
  ASSERT_FALSE(volume.name.empty()) << "the cache holds no volume " << c.volume;

  std::string listing;
  std::vector<ListingRow> rows = listDrive(volume.image, &listing);
  // Points into `rows`, which must stay unchanged while it is in use.
  const ListingRow* row = nullptr;
  for (const ListingRow& candidate : rows) {
    if (!candidate.values.empty() && candidate.values[0] == volume.start) {
      row = &candidate;
    }
  }
  // Exactly four values are needed: start, end, cluster size and MFT offset are read by index
  // below and passed on in that order.
  ASSERT_TRUE(row != nullptr && row->values.size() == 4)
      << "the listing has no NTFS row starting at sector " << volume.start << ":\n"
      << listing;
  EXPECT_EQ(row->values[1], volume.end) << listing;
  EXPECT_EQ(row->values[2], volume.clusterSectors) << listing;
  EXPECT_EQ(row->values[3], volume.mftOffset) << listing;
  copy->arguments = {"0"};
  for (uint64_t value : row->values) {
    copy->arguments.push_back(std::to_string(value));
  }

  copy->image = work.file("damaged.img");
  // The script takes a start and a length in sectors: start 2048 and end 10240 give 8192.
  ProcessResult damaged =
      runTool("damage_volume.py", {volume.image, copy->image, std::to_string(volume.start),
                                   std::to_string(volume.end - volume.start), c.damage.kind});
  ASSERT_EQ(damaged.exitCode, 0) << damaged.out << damaged.err;
  // A record whose run list was moved: its file can't come back as written.
  std::istringstream lines(damaged.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (std::string(c.damage.kind) == "run-lcn" && line.rfind("record ", 0) == 0) {
      // In "record 1234 x" the next space is at 11, so 11 - 7 = 4 characters give "1234". With no
      // second space, substr clamps the count to the rest of the line.
      copy->changedRecord = line.substr(7, line.find(' ', 7) - 7);
    }
  }
  if (c.damage.hidesVolume) {
    ProcessResult fls = runProgram({"fls", "-o", std::to_string(volume.start), copy->image});
    EXPECT_NE(fls.exitCode, 0) << "fls still reads the damaged copy:\n" << fls.out.substr(0, 2000);
  }
  // Hashed after the damage is done, so a later mismatch means a run wrote to the image.
  copy->hash = fileHash(copy->image);
  ASSERT_FALSE(copy->hash.empty());
}

std::string makeRunDirectory(const TempDir& work, const std::string& build) {
  std::string directory = work.file(build);
  fs::create_directories(directory + "/out");
  fs::create_directories(directory + "/cwd");
  return directory;
}

// Contents of "out" are not looked into. Each build's directory and its "cwd" must exist, since
// directory_iterator throws otherwise.
std::vector<std::string> strayEntries(const std::string& work,
                                      const std::vector<std::string>& builds) {
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator(work)) {
    std::string name = entry.path().filename().string();
    if (name != "damaged.img" && std::find(builds.begin(), builds.end(), name) == builds.end()) {
      stray.push_back(name);
    }
  }
  for (const std::string& build : builds) {
    for (const auto& entry : fs::directory_iterator(work + "/" + build)) {
      std::string name = entry.path().filename().string();
      if (name != "out" && name != "cwd") {
        stray.push_back(build + "/" + name);
      }
    }
    for (const auto& entry : fs::directory_iterator(work + "/" + build + "/cwd")) {
      stray.push_back(build + "/cwd/" + entry.path().filename().string());
    }
  }
  return stray;
}

void compareWithManifest(const AcceptanceCase& /*c*/, const DamagedCopy& copy,
                         const std::string& out, const std::string& log, Recorder recorder,
                         const std::string& label) {
  // A directory apart from the work directory, so the log is not itself counted as a stray entry
  // there.
  TempDir logs;
  writeFileBytes(logs.file("log"), Bytes(log.begin(), log.end()));
  std::vector<std::string> arguments = {copy.volume.manifest, out};
  if (!log.empty()) {
    arguments.push_back("--log");
    arguments.push_back(logs.file("log"));
  }
  if (!copy.changedRecord.empty()) {
    arguments.push_back("--except-record");
    arguments.push_back(copy.changedRecord);
  }
  if (recorder == Recorder::WindowsBuild) {
    arguments.push_back("--wine");
  }
  ProcessResult compared = runTool("compare_tree.py", arguments);
  std::istringstream report(compared.out);
  std::string line;
  while (std::getline(report, line)) {
    // These figures are printed on success as well; the full report appears on failure.
    if (line.rfind("files ", 0) == 0 || line.rfind("placed elsewhere", 0) == 0) {
      std::cout << label << ": " << line << std::endl;
    }
  }
  EXPECT_EQ(compared.exitCode, 0) << label << ": the recovered tree differs from the one written:\n"
                                  << compared.out << compared.err;
}

std::string logTail(const ProcessResult& run, size_t bytes) {
  // The size test keeps the unsigned subtraction from wrapping: 5000 bytes with a limit of 3000
  // start at 2000, while 1000 bytes start at 0. The error output is added whole, beyond the limit.
  return run.out.substr(run.out.size() > bytes ? run.out.size() - bytes : 0) + run.err;
}
