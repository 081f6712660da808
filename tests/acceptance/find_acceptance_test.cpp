// tazzle --find on real volumes whose boot sector, its backup, the MFT's
// own record and its mirror are all gone: at every cluster size, bare and
// inside MBR, EBR and GPT disks, it must print the volume's true numbers,
// and the command it prints must bring back every file exact. Then a disk
// without its partition table holding three volumes, and recoveries run
// with wrong numbers, which must be told the right ones. Both builds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/acceptance/damaged_copy.h"
#include "tests/acceptance/volumes.h"
#include "tests/support/fixtures.h"
#include "tests/wine/wine_prefix.h"

namespace fs = std::filesystem;

namespace {

// The exit code a run whose summary is `err` ends with: 0 when it read
// every sector and kept or gave up no file with damage, else 2.
int exitOfSummary(const std::string& err) {
  bool whole = err.find(" 0 unreadable, in ") != std::string::npos &&
               err.find(" 0 files with damage, 0 entries given up\n") != std::string::npos;
  return whole ? 0 : 2;
}

// Standard error less the run's summary, which it always ends with.
std::string withoutSummary(const std::string& err) {
  std::string rest;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(at, end - at);
    bool summary =
        line.rfind("tazzle: ", 0) == 0 && (line.find(" sectors scanned, ") != std::string::npos ||
                                           line.find(" records found: ") != std::string::npos);
    if (!summary) rest += line;
    at = end;
  }
  return rest;
}

// One row of --find's output, with the lines below it.
struct FindRow {
  std::vector<uint64_t> values;      // start, end, cluster size, MFT offset
  std::vector<std::string> sources;  // how each of the four was found
  std::vector<std::string> command;  // the recovery's arguments after "tazzle"
};

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  size_t last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::vector<FindRow> findRows(const std::string& out) {
  std::vector<FindRow> rows;
  std::istringstream lines(out);
  std::string line;
  const std::string command = "        recover with: tazzle ";
  while (std::getline(lines, line)) {
    if (line.size() > 4 && line.compare(0, 4, "    ") == 0 && line[4] >= '0' && line[4] <= '9') {
      FindRow row;
      std::istringstream values(line);
      uint64_t value = 0;
      while (values >> value) {
        row.values.push_back(value);
      }
      rows.push_back(row);
    } else if (!rows.empty() && line.rfind(command, 0) == 0) {
      std::istringstream words(line.substr(command.size()));
      std::string word;
      while (words >> word) {
        rows.back().command.push_back(word);
      }
    } else if (!rows.empty() && line.rfind("        ", 0) == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        rows.back().sources.push_back(trimmed(line.substr(colon + 1)));
      }
    }
  }
  return rows;
}

std::string onDriveZ(const std::string& path) {
  std::string windows = "Z:" + path;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

const AcceptanceVolume* volumeNamed(const std::vector<AcceptanceVolume>& volumes,
                                    const std::string& name) {
  for (const AcceptanceVolume& volume : volumes) {
    if (volume.name == name) {
      return &volume;
    }
  }
  return nullptr;
}

// A damaged copy of `volume` (damage_volume.py's `kind`) placed by
// place_volume.py in a disk of `layout` at `image`; the volume's start there.
uint64_t placeDamaged(const TempDir& work, const AcceptanceVolume& volume, const std::string& kind,
                      const std::string& layout, const std::string& image) {
  std::string source = work.file("source.img");
  std::string sectors = std::to_string(volume.end - volume.start);
  ProcessResult damaged = runTool(
      "damage_volume.py", {volume.image, source, std::to_string(volume.start), sectors, kind});
  EXPECT_EQ(damaged.exitCode, 0) << damaged.out << damaged.err;
  ProcessResult placed =
      runTool("place_volume.py", {source, std::to_string(volume.start), sectors, layout, image});
  EXPECT_EQ(placed.exitCode, 0) << placed.out << placed.err;
  fs::remove(source);
  return std::stoull(placed.out);
}

struct FindCase {
  const char* volume;
  const char* layout;
};

void PrintTo(const FindCase& c, std::ostream* out) { *out << c.volume << " " << c.layout; }

std::vector<FindCase> findCases() {
  static const char* const volumes[] = {"c512",   "c1024",  "c2048",  "c4096",      "c8192",
                                        "c16384", "c32768", "c65536", "mft-extents"};
  static const char* const layouts[] = {"bare", "mbr", "ebr", "gpt"};
  std::vector<FindCase> cases;
  for (const char* volume : volumes) {
    for (const char* layout : layouts) {
      cases.push_back({volume, layout});
    }
  }
  return cases;
}

class FindAcceptance : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindAcceptance, TrueNumbersAndACommandThatRecoversEveryFile) {
  const FindCase& c = GetParam();
  requireTool("sfdisk");
  ASSERT_FALSE(tazzleExe().empty());
  std::vector<AcceptanceVolume> volumes = acceptanceVolumes();
  const AcceptanceVolume* volume = volumeNamed(volumes, c.volume);
  ASSERT_NE(volume, nullptr) << "the cache holds no volume " << c.volume;
  TempDir work;
  DamagedCopy copy;
  copy.volume = *volume;
  copy.image = work.file("damaged.img");
  uint64_t start = placeDamaged(work, *volume, "boot-mft", c.layout, copy.image);
  ASSERT_FALSE(HasFailure());
  copy.hash = fileHash(copy.image);
  uint64_t end = start + (volume->end - volume->start);

  ProcessResult found = runTazzle({"--find", "0"}, {copy.image});
  EXPECT_EQ(found.exitCode, 0) << found.out;
  std::vector<FindRow> rows = findRows(found.out);
  ASSERT_EQ(rows.size(), 1u) << found.out;
  EXPECT_EQ(rows[0].values,
            (std::vector<uint64_t>{start, end, volume->clusterSectors, volume->mftOffset}))
      << found.out;
  copy.arguments = {"0", std::to_string(start), std::to_string(end),
                    std::to_string(volume->clusterSectors), std::to_string(volume->mftOffset)};
  ASSERT_EQ(rows[0].command, copy.arguments) << found.out;
  ASSERT_EQ(rows[0].sources.size(), 4u) << found.out;
  for (const std::string& source : rows[0].sources) {
    EXPECT_EQ(source.rfind("inferred from records", 0), 0u) << found.out;
  }

  WinePrefix prefix;
  ASSERT_FALSE(HasFailure()) << "no Wine prefix";
  prefix.mapDrive(0, copy.image);
  ProcessResult foundOnWindows = prefix.runTazzle({"--find", "0"});
  EXPECT_EQ(foundOnWindows.exitCode, 0);
  EXPECT_EQ(foundOnWindows.out, found.out) << "the Windows build found otherwise";

  std::string linuxRun = makeRunDirectory(work, "linux");
  std::vector<std::string> arguments = rows[0].command;
  arguments.push_back(linuxRun + "/out");
  ProcessResult recovery = runTazzle(arguments, {copy.image}, linuxRun + "/cwd");
  EXPECT_EQ(recovery.exitCode, 0) << logTail(recovery);
  EXPECT_EQ(withoutSummary(recovery.err), "") << "the numbers --find printed were taken for wrong";
  AcceptanceCase damage{c.volume, {"boot-mft", true}};
  compareWithManifest(damage, copy, linuxRun + "/out", recovery.out, Recorder::LinuxBuild,
                      std::string(c.volume) + " " + c.layout);
  std::vector<std::string> builds = {"linux"};
  // The Windows build recovers from the GUID partition table's disk too.
  if (std::string(c.layout) == "gpt") {
    std::string windowsRun = makeRunDirectory(work, "windows");
    arguments.back() = onDriveZ(windowsRun + "/out");
    ProcessResult onWindows = prefix.runTazzle(arguments, windowsRun + "/cwd");
    EXPECT_EQ(onWindows.exitCode, 0) << logTail(onWindows);
    EXPECT_TRUE(onWindows.out == recovery.out) << "the Windows build's log is not the Linux one's";
    compareWithManifest(damage, copy, windowsRun + "/out", onWindows.out, Recorder::WindowsBuild,
                        std::string(c.volume) + " " + c.layout + " (Windows build)");
    builds.push_back("windows");
  }
  EXPECT_EQ(fileHash(copy.image), copy.hash) << "a run changed the image it read";
  EXPECT_EQ(strayEntries(work.path(), builds), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Volumes, FindAcceptance, ::testing::ValuesIn(findCases()),
                         [](const ::testing::TestParamInfo<FindCase>& info) {
                           std::string name =
                               std::string(info.param.volume) + "_" + info.param.layout;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Copies the volume from `from` sectors on in `source` to sector `to` of
// `disk`.
void copyVolume(const std::string& source, uint64_t from, uint64_t sectors, const DiskImage& disk,
                uint64_t to) {
  Bytes bytes = readFileBytes(source);
  ASSERT_GE(bytes.size(), (from + sectors) * 512);
  disk.writeAt(to * 512,
               Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from * 512),
                     bytes.begin() + static_cast<std::ptrdiff_t>((from + sectors) * 512)));
}

// Three volumes at starts no partition table names any more (its sector
// is zero): the first whole, the second without its first sector (its
// backup boot sector stays), the third without both boot sectors, record 0
// and the mirror.
TEST(FindAcceptanceDisk, ThreeVolumesWithoutAPartitionTable) {
  std::vector<AcceptanceVolume> volumes = acceptanceVolumes();
  const AcceptanceVolume* whole = volumeNamed(volumes, "c1024");
  const AcceptanceVolume* backupOnly = volumeNamed(volumes, "c16384");
  const AcceptanceVolume* neither = volumeNamed(volumes, "c4096");
  ASSERT_TRUE(whole != nullptr && backupOnly != nullptr && neither != nullptr);
  TempDir work;
  uint64_t sectors = whole->end - whole->start;
  // Starts on no boundary a tool would choose.
  const uint64_t starts[] = {63, 63 + sectors + 1000, 63 + 2 * sectors + 3001};
  DiskImage disk(work.file("disk.img"), (starts[2] + sectors + 777) * 512);
  copyVolume(whole->image, whole->start, sectors, disk, starts[0]);
  copyVolume(backupOnly->image, backupOnly->start, sectors, disk, starts[1]);
  disk.writeSector(starts[1], Bytes(512, 0));
  std::string damaged = work.file("damaged.img");
  ProcessResult made =
      runTool("damage_volume.py", {neither->image, damaged, std::to_string(neither->start),
                                   std::to_string(sectors), "boot-mft"});
  ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
  copyVolume(damaged, neither->start, sectors, disk, starts[2]);

  ProcessResult found = runTazzle({"--find", "0"}, {disk.path()});
  EXPECT_EQ(found.exitCode, 0);
  std::vector<FindRow> rows = findRows(found.out);
  ASSERT_EQ(rows.size(), 3u) << found.out;
  const AcceptanceVolume* placed[] = {whole, backupOnly, neither};
  const char* sources[] = {"boot sector", "backup boot sector at the end", "inferred from records"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].values,
              (std::vector<uint64_t>{starts[i], starts[i] + sectors, placed[i]->clusterSectors,
                                     placed[i]->mftOffset}))
        << found.out;
    ASSERT_EQ(rows[i].sources.size(), 4u) << found.out;
    EXPECT_EQ(rows[i].sources[0].rfind(sources[i], 0), 0u) << found.out;
  }

  WinePrefix prefix;
  ASSERT_FALSE(HasFailure()) << "no Wine prefix";
  prefix.mapDrive(0, disk.path());
  ProcessResult onWindows = prefix.runTazzle({"--find", "0"});
  EXPECT_EQ(onWindows.exitCode, 0);
  EXPECT_EQ(onWindows.out, found.out);

  // The same search over a range that holds the second volume alone.
  std::vector<std::string> range = {"--find", "0", std::to_string(starts[1]),
                                    std::to_string(starts[1] + sectors)};
  ProcessResult ranged = runTazzle(range, {disk.path()});
  std::vector<FindRow> rangedRows = findRows(ranged.out);
  ASSERT_EQ(rangedRows.size(), 1u) << ranged.out;
  EXPECT_EQ(rangedRows[0].values[0], starts[1]) << ranged.out;

  // A range without a volume: exit 2.
  ProcessResult empty = runTazzle({"--find", "0", "1", "60"}, {disk.path()});
  EXPECT_EQ(empty.exitCode, 2) << empty.out;
  EXPECT_TRUE(findRows(empty.out).empty()) << empty.out;
}

// A recovery with a wrong cluster size or MFT offset warns on standard
// error, naming the right one and the --find command, then goes on.
TEST(FindAcceptanceDisk, WrongNumbersAreNamed) {
  std::vector<AcceptanceVolume> volumes = acceptanceVolumes();
  const AcceptanceVolume* volume = volumeNamed(volumes, "c4096");
  ASSERT_NE(volume, nullptr);
  TempDir work;
  std::string image = work.file("damaged.img");
  uint64_t start = placeDamaged(work, *volume, "boot-mft", "mbr", image);
  uint64_t end = start + (volume->end - volume->start);
  ASSERT_EQ(volume->clusterSectors, 8u);
  ASSERT_EQ(volume->mftOffset, 32u);
  struct Wrong {
    const char* cluster;
    const char* mft;
    const char* named;
  };
  const Wrong cases[] = {
      {"16", "32", "cluster size 8 (not 16)"},
      {"4", "32", "cluster size 8 (not 4)"},
      {"8", "48", "MFT offset 32 (not 48)"},
      {"8", "16", "MFT offset 32 (not 16)"},
  };
  WinePrefix prefix;
  ASSERT_FALSE(HasFailure()) << "no Wine prefix";
  prefix.mapDrive(0, image);
  for (const Wrong& wrong : cases) {
    std::string out = work.file(std::string("out-") + wrong.cluster + "-" + wrong.mft);
    fs::create_directories(out);
    std::vector<std::string> arguments = {
        "0", std::to_string(start), std::to_string(end), wrong.cluster, wrong.mft, out};
    ProcessResult run = runTazzle(arguments, {image});
    // Wrong numbers take some files' runs off the drive: those are given up.
    EXPECT_EQ(run.exitCode, exitOfSummary(run.err)) << run.err;
    EXPECT_NE(run.err.find(wrong.named), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("tazzle --find 0\n"), std::string::npos) << run.err;
    EXPECT_GT(countLines(run.out), 100u) << "the recovery did not go on";

    arguments.back() = onDriveZ(out + "-windows");
    fs::create_directories(out + "-windows");
    ProcessResult onWindows = prefix.runTazzle(arguments);
    EXPECT_EQ(onWindows.exitCode, exitOfSummary(onWindows.err)) << onWindows.err;
    EXPECT_NE(onWindows.err.find(wrong.named), std::string::npos) << onWindows.err;
    EXPECT_NE(onWindows.err.find("tazzle --find 0\n"), std::string::npos) << onWindows.err;
  }
}

}  // namespace

namespace {

// The search counts in sectors of 512 bytes: a drive whose sectors are
// larger (here its boot sector says 4096) is refused rather than given
// numbers in the wrong unit.
TEST(FindAcceptanceDisk, DriveOfLargerSectorsIsRefused) {
  TempDir work;
  DiskImage image(work.file("disk.img"), 64 * 4096);
  Bytes boot(512, 0);
  memcpy(boot.data() + 3, "NTFS    ", 8);
  boot[0x0B] = 0x00;
  boot[0x0C] = 0x10;  // 4096 bytes a sector
  boot[0x0D] = 1;
  boot[0x28] = 63;
  boot[0x30] = 4;
  boot[0x1FE] = 0x55;
  boot[0x1FF] = 0xAA;
  image.writeSector(0, boot);
  ProcessResult found = runTazzle({"--find", "0"}, {image.path()});
  EXPECT_EQ(found.exitCode, 2);
  EXPECT_NE(found.out.find("tazzle: --find reads drives of 512-byte sectors; this one has "
                           "4096-byte sectors.\n"),
            std::string::npos)
      << found.out;
}

}  // namespace
