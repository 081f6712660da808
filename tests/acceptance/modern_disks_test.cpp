// Today's disks: 4096-byte sectors (bare, in a master boot record, in a GUID
// partition table), 4096-byte MFT records on 512-byte sectors, volumes
// beyond and across 2 TiB of a sparse 3 TiB disk, clusters of 2 MiB; all
// made by mkntfs and filled by ntfs-3g (tests/tools/make_modern_disks.py).
// Each is listed by both builds as mmls and fsstat read it, and recovered by
// both with every file exact at its path, intact and with its boot sectors,
// record 0 and the mirror's records zeroed.
//
// An image file says the size of its sectors only through what it holds: a
// GPT header, a boot sector or its backup. Where the GPT is missing, the
// damaged copies keep the backup boot sector; with that gone too, the image
// reads as 512-byte sectors, and the numbers of the recovery are given in
// those.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/acceptance/damaged_copy.h"
#include "tests/acceptance/volumes.h"
#include "tests/support/fixtures.h"
#include "tests/wine/wine_prefix.h"

namespace fs = std::filesystem;

namespace {

// One volume of the cache, as disks.txt describes it.
struct ModernVolume {
  std::string name;
  std::string image;
  uint32_t sectorBytes = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t clusterSectors = 0;
  uint64_t mftOffset = 0;
  std::string manifest;
};

std::vector<ModernVolume> modernVolumes() {
  std::vector<ModernVolume> volumes;
  // Beside the acceptance volumes, in the tests' cache that build trees share.
  std::string cache = fs::path(TAZZLE_VOLUME_CACHE).parent_path().string() + "/modern-disks";
  ProcessResult built = runTool("make_modern_disks.py", {"build", cache});
  EXPECT_EQ(built.exitCode, 0) << "building the disks failed:\n" << built.out << built.err;
  if (built.exitCode != 0) {
    return volumes;
  }
  std::string directory = built.out.substr(0, built.out.find('\n'));
  std::ifstream list(directory + "/disks.txt");
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    ModernVolume volume;
    std::string image;
    std::string manifest;
    if (fields >> volume.name >> image >> volume.sectorBytes >> volume.start >> volume.end >>
        volume.clusterSectors >> volume.mftOffset >> manifest) {
      volume.image = directory + "/" + image;
      volume.manifest = directory + "/" + manifest;
      volumes.push_back(volume);
    }
  }
  EXPECT_FALSE(volumes.empty()) << "no volumes in " << directory << "/disks.txt";
  return volumes;
}

std::string valueAfter(const std::string& text, const std::string& label) {
  size_t at = text.find(label + ": ");
  if (at == std::string::npos) {
    return "";
  }
  at += label.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

// The four numbers of the volume's row as The Sleuth Kit reads the image:
// mmls for the partition (or the image's size, for a volume without a
// table), fsstat for the cluster size and the MFT's cluster, or ntfsinfo
// where fsstat can't read the volume (clusters of 2 MiB).
std::vector<uint64_t> rowFromTools(const ModernVolume& volume) {
  std::string sectorBytes = std::to_string(volume.sectorBytes);
  uint64_t start = 0;
  uint64_t end = 0;
  ProcessResult mmls = runProgram({"mmls", "-b", sectorBytes, volume.image});
  if (mmls.exitCode == 0) {
    std::istringstream lines(mmls.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string index, slot;
      uint64_t first = 0, last = 0;
      if (fields >> index >> slot >> first >> last && first == volume.start &&
          slot.find_first_not_of("0123456789:") == std::string::npos) {
        start = first;
        end = last + 1;
      }
    }
  } else {
    struct stat info;
    EXPECT_EQ(stat(volume.image.c_str(), &info), 0);
    end = static_cast<uint64_t>(info.st_size) / volume.sectorBytes;
  }
  uint64_t clusterBytes = 0;
  uint64_t mftCluster = 0;
  ProcessResult fsstat =
      runProgram({"fsstat", "-b", sectorBytes, "-o", std::to_string(volume.start), volume.image});
  if (fsstat.exitCode == 0) {
    clusterBytes = number(valueAfter(fsstat.out, "Cluster Size"));
    mftCluster = number(valueAfter(fsstat.out, "First Cluster of MFT"));
  } else {
    EXPECT_EQ(volume.start, 0u) << "fsstat reads no volume at " << volume.start << ": "
                                << fsstat.err;
    ProcessResult info = runProgram({"ntfsinfo", "-m", volume.image});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    clusterBytes = number(valueAfter(info.out, "Cluster Size"));
    mftCluster = number(valueAfter(info.out, "LCN of Data Attribute for FILE_MFT"));
  }
  EXPECT_NE(clusterBytes, 0u);
  return {start, end, clusterBytes / volume.sectorBytes,
          mftCluster * (clusterBytes / volume.sectorBytes)};
}

// The numbers of the listing's row that starts at `start`.
std::vector<uint64_t> listedRow(const std::string& listing, uint64_t start) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<uint64_t> values;
    uint64_t value = 0;
    while (fields >> value) {
      values.push_back(value);
    }
    if (line.rfind("    ", 0) == 0 && !values.empty() && values[0] == start) {
      return values;
    }
  }
  return {};
}

// The image's content, hashed around its holes.
std::string sparseHash(const std::string& image) {
  ProcessResult hashed = runTool("make_modern_disks.py", {"hash", image});
  EXPECT_EQ(hashed.exitCode, 0) << hashed.err;
  return hashed.out;
}

std::string onDriveZ(const std::string& path) {
  std::string windows = "Z:" + path;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

// Compares a recovered tree with the manifest through compare_tree.py.
void expectTree(const ModernVolume& volume, const std::string& out, const std::string& log,
                bool wine, const std::string& label) {
  TempDir logs;
  writeFileBytes(logs.file("log"), Bytes(log.begin(), log.end()));
  std::vector<std::string> arguments = {volume.manifest, out, "--log", logs.file("log")};
  if (wine) {
    arguments.push_back("--wine");
  }
  ProcessResult compared = runTool("compare_tree.py", arguments);
  EXPECT_EQ(compared.exitCode, 0) << label << ": the recovered tree differs:\n"
                                  << compared.out << compared.err;
}

enum class Damage {
  None,
  KeepsBackup,  // boot sector, record 0 and mirror zeroed; the backup boot sector stays
  Whole,        // the backup boot sector zeroed as well
};

struct ModernCase {
  const char* volume;
  Damage damage;
  const char* title;
};

void PrintTo(const ModernCase& c, std::ostream* out) { *out << c.volume << " " << c.title; }

class ModernDisks : public testing::TestWithParam<ModernCase> {};

TEST_P(ModernDisks, ListedAsTheToolsReadItAndRecoveredExactByBothBuilds) {
  const ModernCase& c = GetParam();
  for (const char* tool : {"python3", "mkntfs", "ntfs-3g", "ntfsinfo", "mmls", "fsstat", "istat"}) {
    requireTool(tool);
  }
  ASSERT_FALSE(tazzleExe().empty());
  ModernVolume volume;
  for (const ModernVolume& candidate : modernVolumes()) {
    if (candidate.name == c.volume) {
      volume = candidate;
    }
  }
  ASSERT_FALSE(volume.name.empty()) << "the cache holds no volume " << c.volume;

  // The listing of the intact disk, by both builds alike.
  WinePrefix prefix;
  ASSERT_FALSE(HasFailure()) << "no Wine prefix";
  ProcessResult listing = runTazzle({}, {volume.image});
  prefix.mapDrive(0, volume.image);
  ProcessResult windowsListing = prefix.runTazzle({});
  EXPECT_EQ(windowsListing.out, listing.out) << "the builds list the disk differently";
  std::string driveLine =
      volume.sectorBytes == 512
          ? "\nDrive: 0\n"
          : "\nDrive: 0 (sectors of " + std::to_string(volume.sectorBytes) + " bytes)\n";
  EXPECT_NE(listing.out.find(driveLine), std::string::npos) << listing.out;
  std::vector<uint64_t> row = listedRow(listing.out, volume.start);
  EXPECT_EQ(row, rowFromTools(volume)) << listing.out;
  ASSERT_EQ(row, (std::vector<uint64_t>{volume.start, volume.end, volume.clusterSectors,
                                        volume.mftOffset}))
      << listing.out;

  TempDir work;
  std::string image = work.file("disk.img");
  if (c.damage != Damage::None) {
    std::vector<std::string> damage = {"damage",
                                       volume.image,
                                       image,
                                       std::to_string(volume.sectorBytes),
                                       std::to_string(volume.start),
                                       std::to_string(volume.end)};
    if (c.damage == Damage::KeepsBackup) {
      damage.push_back("--keep-backup");
    }
    ProcessResult damaged = runTool("make_modern_disks.py", damage);
    ASSERT_EQ(damaged.exitCode, 0) << damaged.out << damaged.err;
    ProcessResult fsstat = runProgram({"fsstat", "-b", std::to_string(volume.sectorBytes), "-o",
                                       std::to_string(volume.start), image});
    EXPECT_NE(fsstat.exitCode, 0) << "fsstat still reads the damaged copy";
  } else {
    ASSERT_EQ(runProgram({"cp", "--sparse=always", volume.image, image}).exitCode, 0);
  }
  std::string hash = sparseHash(image);

  // Every trace of the sector size gone, the numbers count 512-byte sectors.
  uint64_t scale = 1;
  if (c.damage == Damage::Whole && volume.sectorBytes != 512 && volume.name != "4kn-gpt") {
    scale = volume.sectorBytes / 512;
  }
  std::vector<std::string> arguments = {"0"};
  for (uint64_t value : row) {
    arguments.push_back(std::to_string(value * scale));
  }
  std::string linuxRun = makeRunDirectory(work, "linux");
  std::string windowsRun = makeRunDirectory(work, "windows");
  arguments.push_back(linuxRun + "/out");
  ProcessResult onLinux = runTazzle(arguments, {image}, linuxRun + "/cwd");
  EXPECT_EQ(onLinux.exitCode, 0) << logTail(onLinux);
  prefix.mapDrive(0, image);
  arguments.back() = onDriveZ(windowsRun + "/out");
  ProcessResult onWindows = prefix.runTazzle(arguments, windowsRun + "/cwd");
  EXPECT_EQ(onWindows.exitCode, 0) << logTail(onWindows);
  EXPECT_TRUE(onWindows.out == onLinux.out) << "the builds' logs differ";
  EXPECT_EQ(sparseHash(image), hash) << "a run changed the image it read";

  std::string label = std::string(c.volume) + " " + c.title;
  expectTree(volume, linuxRun + "/out", onLinux.out, false, label);
  expectTree(volume, windowsRun + "/out", onWindows.out, true, label + " (Windows build)");
}

std::vector<ModernCase> modernCases() {
  std::vector<ModernCase> cases;
  for (const char* volume :
       {"4kn-bare", "4kn-mbr", "4kn-gpt", "512e-4k", "across-2tib", "beyond-2tib", "c2m"}) {
    cases.push_back({volume, Damage::None, "intact"});
    cases.push_back({volume, Damage::Whole, "damaged"});
  }
  // The size of their sectors from the backup boot sector alone.
  cases.push_back({"4kn-bare", Damage::KeepsBackup, "damaged but the backup"});
  cases.push_back({"4kn-mbr", Damage::KeepsBackup, "damaged but the backup"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Volumes, ModernDisks, testing::ValuesIn(modernCases()),
                         [](const testing::TestParamInfo<ModernCase>& info) {
                           std::string name =
                               std::string(info.param.volume) + "_" + info.param.title;
                           std::replace(name.begin(), name.end(), '-', '_');
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
