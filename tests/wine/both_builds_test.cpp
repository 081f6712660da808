// One table of runs for both builds: the Linux binary with its drives in
// TAZZLE_DRIVES, and tazzle.exe under Wine with the same image files as
// physical drives. Each case compares the two logs byte for byte, the exit
// codes and, for a recovery, the two recovered trees with each other and
// with the tree that was written to the volume through ntfs-3g.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/expected_text.h"
#include "tests/support/fixtures.h"
#include "tests/wine/volumes.h"
#include "tests/wine/wine_prefix.h"

namespace {

// ---- Texts ------------------------------------------------------------

const std::string kBanner = kBannerText;
const std::string kHeader = kHeaderText;
const std::string kListing = kBanner + kHeader;
const std::string kInvalid = "tazzle: invalid option(s).\n";

const std::string kHelp = kBanner + usageText();

std::string cannotOpen(int drive) {
  return "tazzle: Can't open drive " + std::to_string(drive) + ".\n";
}

// ---- Attribute bits ---------------------------------------------------

constexpr uint32_t kReadOnly = 0x01;
constexpr uint32_t kHidden = 0x02;
constexpr uint32_t kSystem = 0x04;
constexpr uint32_t kArchive = 0x20;
// Wine keeps hidden and system in user.DOSATTRIB and read-only in the file
// mode; it drops the archive bit (it writes the attribute only for hidden
// and system). The Linux build keeps all four.
constexpr uint32_t kKeptByWine = kReadOnly | kHidden | kSystem;
constexpr uint32_t kKeptByLinux = kReadOnly | kHidden | kSystem | kArchive;

// ---- Volumes ----------------------------------------------------------

// The tree written to the recovered partition: nested directories, a
// resident and an empty file, non-resident, fragmented and sparse files,
// names beyond ASCII (one outside the BMP), the attribute bits and a
// chosen last-write time.
const char kSourceFill[] = R"sh(
mkdir -p docs/deep/deeper
printf 'hello\n' > docs/a.txt
: > empty.txt
seq 1 40000 > docs/deep/deeper/numbers.txt
i=0
while [ $i -lt 24 ]; do
  seq $i 700 >> docs/first.frag
  sync
  seq 700 1400 >> docs/second.frag
  sync
  i=$((i + 1))
done
truncate -s 300000 sparse.bin
printf 'middle' | dd of=sparse.bin bs=1 seek=150000 conv=notrunc 2>/dev/null
printf 'umlauts\n' > 'Ünïcødé ☃.txt'
printf 'astral\n' > 'smile 😀.txt'
mkdir '日本語'
printf 'kana\n' > '日本語/ファイル.txt'
printf 'hidden\n' > hidden.txt
printf 'system\n' > system.dat
printf 'read only\n' > readonly.txt
mkdir hiddendir
printf 'inside\n' > hiddendir/inner.txt
touch -d '2001-02-03 04:05:06.7 UTC' docs/a.txt
touch -d '2019-12-31 23:59:59 UTC' docs/deep/deeper/numbers.txt
setfattr -n system.ntfs_attrib_be -v 0x00000022 hidden.txt
setfattr -n system.ntfs_attrib_be -v 0x00000024 system.dat
setfattr -n system.ntfs_attrib_be -v 0x00000012 hiddendir
setfattr -n system.ntfs_attrib_be -v 0x00000021 readonly.txt
)sh";

const char kSmallFill[] = R"sh(
mkdir dir
printf 'one\n' > dir/one.txt
seq 1 5000 > two.txt
)sh";

// Names that NTFS holds and Win32 would take for something else, and the
// names the Windows build gives them. The Linux build keeps them all.
const char kNamesFill[] = R"sh(
printf 1 > CON
printf 2 > aux.txt
printf 3 > Com1.log
printf 4 > 'a:b'
printf 5 > 'what?'
printf 6 > 'pipe|'
printf 7 > 'trail.'
printf 8 > 'blank '
printf 9 > 'lt<gt>'
printf 10 > 'quote"'
printf 11 > 'star*'
printf 12 > 'back\slash'
printf 13 > "$(printf 'bell\007')"
mkdir nul
printf 14 > nul/inside.txt
printf 15 > Readme
printf 16 > README
)sh";

struct Rename {
  const char* linuxPath;
  const char* windowsPath;
};

// Win32 names are case-insensitive, so README meets Readme and takes the
// collision suffix, as on Windows.
const Rename kWindowsNames[] = {
    {"CON", "_CON"},        {"aux.txt", "_aux.txt"}, {"Com1.log", "_Com1.log"},
    {"a:b", "a_b"},         {"what?", "what_"},      {"pipe|", "pipe_"},
    {"trail.", "trail_"},   {"blank ", "blank_"},    {"lt<gt>", "lt_gt_"},
    {"quote\"", "quote_"},  {"star*", "star_"},      {"back\\slash", "back_slash"},
    {"bell\a", "bell_"},    {"nul", "_nul"},         {"nul/inside.txt", "_nul/inside.txt"},
    {"README", "README.0"},
};

// What a case's drives are and the numbers its arguments refer to.
struct CaseSetup {
  DriveList drives;
  std::map<std::string, std::string> values;        // "{start}" and the like in the arguments
  Tree source;                                      // the tree written to the recovered volume
  std::map<std::string, std::string> windowsPaths;  // paths the Windows build renames
  const char* outputMount = nullptr;  // tmpfs options for each build's output directory
};

typedef void (*Build)(const TempDir& dir, CaseSetup& setup);

void putValues(CaseSetup& setup, const std::string& prefix, const VolumeLayout& layout) {
  setup.values["{" + prefix + "start}"] = std::to_string(layout.firstSector);
  setup.values["{" + prefix + "end}"] = std::to_string(layout.firstSector + layout.sectors);
  setup.values["{" + prefix + "cluster}"] = std::to_string(layout.clusterSectors);
  setup.values["{" + prefix + "mft}"] = std::to_string(layout.mftOffset);
  // The first 24 records only: the scan ends inside the MFT.
  setup.values["{" + prefix + "mftpart}"] =
      std::to_string(layout.firstSector + layout.mftOffset + 2 * 24);
  setup.values["{" + prefix + "pastend}"] =
      std::to_string(layout.firstSector + layout.sectors + 64);
}

// A disk with a partition table: a primary NTFS partition holding the
// source tree, a Linux partition, and an extended partition with an empty
// NTFS volume of 1024-byte clusters and a FAT partition with nothing in it.
void buildPartitionedDisk(const TempDir& dir, CaseSetup& setup, const char* fill) {
  std::string image = dir.file("disk.img");
  DiskImage disk(image, 40960 * 512);
  writePartitionTable(image, "label: dos\n" + image + "1 : start=2048, size=16384, type=7\n" +
                                 image + "2 : start=18432, size=2048, type=83\n" + image +
                                 "3 : start=20480, size=20480, type=5\n" + image +
                                 "5 : start=22528, size=6144, type=7\n" + image +
                                 "6 : start=30720, size=4096, type=c\n");
  VolumeLayout primary = makeNtfsVolume(dir.file("primary.vol"), 16384, 2048, 4096, fill,
                                        fill != nullptr ? &setup.source : nullptr);
  VolumeLayout logical =
      makeNtfsVolume(dir.file("logical.vol"), 6144, 22528, 1024, nullptr, nullptr);
  placeVolume(image, 2048, dir.file("primary.vol"));
  placeVolume(image, 22528, dir.file("logical.vol"));
  setup.drives = {image};
  putValues(setup, "", primary);
  putValues(setup, "l.", logical);
}

void partitionedWithSource(const TempDir& dir, CaseSetup& setup) {
  buildPartitionedDisk(dir, setup, kSourceFill);
}

// A volume without a partition table, the whole image, as drive 1.
void bareVolume(const TempDir& dir, CaseSetup& setup) {
  std::string image = dir.file("bare.img");
  VolumeLayout layout = makeNtfsVolume(image, 16384, 0, 4096, kSmallFill, &setup.source);
  setup.drives = {"", image};
  putValues(setup, "", layout);
}

void namesVolume(const TempDir& dir, CaseSetup& setup) {
  std::string image = dir.file("names.img");
  VolumeLayout layout = makeNtfsVolume(image, 16384, 0, 4096, kNamesFill, &setup.source);
  setup.drives = {image};
  putValues(setup, "", layout);
  for (const Rename& rename : kWindowsNames) {
    setup.windowsPaths[rename.linuxPath] = rename.windowsPath;
  }
}

// The same volume recovered into a read-only file system, and into one
// too small for it.
void readOnlyOutput(const TempDir& dir, CaseSetup& setup) {
  bareVolume(dir, setup);
  setup.outputMount = "ro,size=64k";
}

void fullOutput(const TempDir& dir, CaseSetup& setup) {
  bareVolume(dir, setup);
  setup.outputMount = "size=64k";
}

// Drives for the listing: the partitioned disk, no drive 1, a volume
// without a table and a GPT disk.
void listingDisks(const TempDir& dir, CaseSetup& setup) {
  buildPartitionedDisk(dir, setup, nullptr);
  std::string bare = dir.file("bare.img");
  makeNtfsVolume(bare, 8192, 0, 2048, nullptr, nullptr);
  std::string gpt = dir.file("gpt.img");
  DiskImage gptDisk(gpt, 16384 * 512);
  writePartitionTable(gpt, "label: gpt\n" + gpt + "1 : start=2048, size=8192\n");
  setup.drives = {setup.drives[0], "", bare, gpt};
}

// ---- The table --------------------------------------------------------

enum class Compare {
  Same,               // logs and exit codes equal byte for byte
  ExitCode,           // only the exit codes equal (each log is checked on its own)
  SameUpToErrorText,  // equal but for the system's error texts (FormatMessageW vs strerror)
  WindowsNames,       // equal but for the names the Windows build renames
};

enum class Trees {
  None,
  BothBuilds,           // the two recovered trees agree
  BothBuildsAndSource,  // ... and hold the tree written to the volume
};

struct BothCase {
  const char* title;
  Build build;  // nullptr: no drive at all
  std::vector<std::string> arguments;
  Compare compare;
  Trees trees;
  std::optional<std::string> expected;  // the log both must print, when fixed
  int exitCode;                         // the exit code both must give, or -1
};

void PrintTo(const BothCase& c, std::ostream* out) { *out << c.title; }

std::vector<std::string> substituted(const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::string>& values) {
  std::vector<std::string> result;
  for (const std::string& argument : arguments) {
    auto found = values.find(argument);
    result.push_back(found != values.end() ? found->second : argument);
  }
  return result;
}

std::vector<std::string> lines(const std::string& log) {
  std::vector<std::string> result;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    result.push_back(line);
  }
  return result;
}

// The system text of a log line: behind "tazzle: " at its start, or in
// the parentheses that end it. Sets `before` to the rest of the line in
// front of it; false when the line has no such text.
bool splitErrorText(const std::string& line, std::string* before, std::string* text) {
  size_t open = line.rfind(" (");
  if (open != std::string::npos && !line.empty() && line.back() == ')') {
    *before = line.substr(0, open);
    *text = line.substr(open + 2, line.size() - open - 3);
    // The sector a failed read names is the same on both builds.
    size_t sector = text->rfind(": sector ");
    if (sector != std::string::npos) {
      *before += text->substr(sector);
      text->resize(sector);
    }
    return true;
  }
  if (line.rfind("tazzle: ", 0) == 0) {
    // "tazzle: reason", or "tazzle: what failed: reason".
    size_t colon = line.rfind(": ");
    *before = line.substr(0, colon + 2);
    *text = line.substr(colon + 2);
    return true;
  }
  return false;
}

typedef std::set<std::pair<std::string, std::string>> TextPairs;

// The system texts seen to differ between the builds, Linux's (strerror)
// then Wine's (FormatMessageW), each understood.
const TextPairs kUnderstoodTexts = {
    // ENOSPC and Wine's STATUS_DISK_FULL: both ERROR_DISK_FULL (112).
    {"No space left on device", "Disk full"},
    // EROFS: the Linux build reports ERROR_WRITE_PROTECT (19), as a
    // write-protected medium gives on Windows; Wine turns EROFS into
    // STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED (5).
    {"Read-only file system", "Access denied"},
    // ERROR_SECTOR_NOT_FOUND (27), a read past the drive's end: the text of
    // the Windows message table against Wine's shorter one.
    {"The drive cannot find the sector requested", "Sector not found"},
};

// Compares two logs line by line, where a line may differ only in its
// system text, which must not be empty. Returns the differences, and the
// pairs of texts that differed in `texts`.
std::string differencesUpToErrorText(const std::string& expected, const std::string& actual,
                                     TextPairs* texts) {
  std::vector<std::string> want = lines(expected);
  std::vector<std::string> got = lines(actual);
  std::string differences;
  if (want.size() != got.size()) {
    differences +=
        "line count " + std::to_string(want.size()) + " vs " + std::to_string(got.size()) + "\n";
  }
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    if (want[i] == got[i]) {
      continue;
    }
    std::string wantBefore, wantText, gotBefore, gotText;
    if (splitErrorText(want[i], &wantBefore, &wantText) &&
        splitErrorText(got[i], &gotBefore, &gotText) && wantBefore == gotBefore &&
        !wantText.empty() && !gotText.empty()) {
      texts->insert({wantText, gotText});
    } else {
      differences += "line " + std::to_string(i + 1) + ": '" + want[i] + "' vs '" + got[i] + "'\n";
    }
  }
  return differences;
}

// A path as the log shows it: control characters in hex.
std::string logged(const std::string& path) {
  std::string text;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      text += hex;
    } else {
      text += c;
    }
  }
  return text;
}

// The Linux log with every path the Windows build renames written its way.
std::string withWindowsNames(const std::string& log,
                             const std::map<std::string, std::string>& windowsPaths) {
  std::map<std::string, std::string> renamedLines;
  for (const auto& [linuxPath, windowsPath] : windowsPaths) {
    std::string from = "\\" + logged(linuxPath);
    std::string to = "\\" + windowsPath;
    for (char& c : from) {
      c = c == '/' ? '\\' : c;
    }
    for (char& c : to) {
      c = c == '/' ? '\\' : c;
    }
    renamedLines[from] = to;
  }
  std::string result;
  for (const std::string& line : lines(log)) {
    auto found = renamedLines.find(line);
    result += (found != renamedLines.end() ? found->second : line) + "\n";
  }
  return result;
}

// The files whose log line names a problem: their content was abandoned,
// so they keep the time they were made at.
std::set<std::string> unstampedFiles(const std::string& log) {
  std::set<std::string> paths;
  for (const std::string& line : lines(log)) {
    std::string path, text;
    if (line.empty() || line[0] != '\\' || !splitErrorText(line, &path, &text)) {
      continue;
    }
    path.erase(0, 1);
    for (char& c : path) {
      c = c == '\\' ? '/' : c;
    }
    paths.insert(path);
  }
  return paths;
}

Tree renamed(const Tree& tree, const std::map<std::string, std::string>& paths) {
  Tree result;
  for (const auto& [path, entry] : tree) {
    auto found = paths.find(path);
    result[found != paths.end() ? found->second : path] = entry;
  }
  return result;
}

class BothBuilds : public testing::TestWithParam<BothCase> {
 protected:
  TempDir dir;
};

TEST_P(BothBuilds, Agree) {
  const BothCase& c = GetParam();
  ASSERT_FALSE(tazzleExe().empty());
  CaseSetup setup;
  if (c.build != nullptr) {
    c.build(dir, setup);
    ASSERT_FALSE(HasFailure()) << "the drives could not be made";
  }
  std::vector<std::string> arguments = substituted(c.arguments, setup.values);
  std::string linuxRun = dir.file("linux");
  std::string windowsRun = dir.file("windows");
  std::vector<std::unique_ptr<TmpfsMount>> outputMounts;
  for (const std::string& run : {linuxRun, windowsRun}) {
    mkdir(run.c_str(), 0755);
    mkdir((run + "/out").c_str(), 0755);
    if (setup.outputMount != nullptr) {
      outputMounts.push_back(std::make_unique<TmpfsMount>(run + "/out", setup.outputMount));
    }
  }
  WinePrefix prefix;
  ASSERT_FALSE(HasFailure()) << "no Wine prefix";
  BothRuns runs = runBoth(prefix, setup.drives, arguments, linuxRun, windowsRun);
  const ProcessResult& onLinux = runs.linuxBuild;
  const ProcessResult& onWindows = runs.windowsBuild;
  std::string logs = "\nLinux log (exit " + std::to_string(onLinux.exitCode) + "):\n" +
                     onLinux.out + onLinux.err + "\nWindows log (exit " +
                     std::to_string(onWindows.exitCode) + "):\n" + onWindows.out + onWindows.err;

  switch (c.compare) {
    case Compare::Same:
      EXPECT_EQ(onWindows.out, onLinux.out);
      EXPECT_EQ(onWindows.exitCode, onLinux.exitCode) << logs;
      break;
    case Compare::SameUpToErrorText: {
      TextPairs texts;
      EXPECT_EQ(differencesUpToErrorText(onLinux.out, onWindows.out, &texts), "") << logs;
      EXPECT_EQ(onWindows.exitCode, onLinux.exitCode) << logs;
      EXPECT_FALSE(texts.empty()) << "no system text differs" << logs;
      for (const auto& pair : texts) {
        EXPECT_EQ(kUnderstoodTexts.count(pair), 1u)
            << "Linux '" << pair.first << "' vs Wine '" << pair.second << "'";
      }
      break;
    }
    case Compare::ExitCode:
      EXPECT_EQ(onWindows.exitCode, onLinux.exitCode) << logs;
      break;
    case Compare::WindowsNames:
      EXPECT_EQ(onWindows.out, withWindowsNames(onLinux.out, setup.windowsPaths));
      EXPECT_EQ(onWindows.exitCode, onLinux.exitCode) << logs;
      break;
  }
  if (c.expected) {
    EXPECT_EQ(onLinux.out, *c.expected);
    EXPECT_EQ(onWindows.out, *c.expected);
  }
  if (c.exitCode >= 0) {
    EXPECT_EQ(onLinux.exitCode, c.exitCode) << logs;
    EXPECT_EQ(onWindows.exitCode, c.exitCode) << logs;
  }
  if (c.trees == Trees::None) {
    return;
  }
  Tree linuxTree = readTree(linuxRun + "/out", AttributeSource::DosAttrib, false);
  Tree windowsTree = readTree(windowsRun + "/out", AttributeSource::DosAttrib, false);
  EXPECT_FALSE(windowsTree.empty()) << logs;
  std::set<std::string> unstamped = unstampedFiles(onWindows.out);
  EXPECT_EQ(
      treeDifferences(renamed(linuxTree, setup.windowsPaths), windowsTree, kKeptByWine, unstamped),
      "")
      << "Linux tree vs Windows tree" << logs;
  if (c.trees == Trees::BothBuildsAndSource) {
    EXPECT_EQ(
        treeDifferences(setup.source, readTree(linuxRun + "/out", AttributeSource::DosAttrib, true),
                        kKeptByLinux),
        "")
        << "source tree vs Linux tree";
    EXPECT_EQ(treeDifferences(renamed(setup.source, setup.windowsPaths),
                              readTree(windowsRun + "/out", AttributeSource::DosAttrib, true),
                              kKeptByWine),
              "")
        << "source tree vs Windows tree";
  }
}

std::string caseTitle(const testing::TestParamInfo<BothCase>& info) { return info.param.title; }

const std::vector<std::string> kRecoverDrive0 = {"0",         "{start}", "{end}",
                                                 "{cluster}", "{mft}",   "out"};

// clang-format off

// The command line: help, invalid options, values that do not fit or are
// missing, and drives that do not open.
INSTANTIATE_TEST_SUITE_P(CommandLine, BothBuilds, testing::Values(
    BothCase{"NoArgumentsNoDrives", nullptr, {}, Compare::Same, Trees::None, kListing, 2},
    BothCase{"DashLowerH", nullptr, {"-h"}, Compare::Same, Trees::None, kHelp, 2},
    BothCase{"DashUpperH", nullptr, {"-H"}, Compare::Same, Trees::None, kHelp, 2},
    BothCase{"SlashLowerH", nullptr, {"/h"}, Compare::Same, Trees::None, kHelp, 2},
    BothCase{"SlashUpperH", nullptr, {"/H"}, Compare::Same, Trees::None, kHelp, 2},
    BothCase{"DashHelp", nullptr, {"-help"}, Compare::Same, Trees::None, kHelp, 2},
    BothCase{"SlashHxyz", nullptr, {"/Hxyz", "0"}, Compare::Same, Trees::None, kHelp, 2},
    BothCase{"DashX", nullptr, {"-x"}, Compare::Same, Trees::None,
             "tazzle: invalid option 'x'\n" + kListing, 2},
    BothCase{"SlashQuestion", nullptr, {"/?"}, Compare::Same, Trees::None,
             "tazzle: invalid option '?'\n" + kListing, 2},
    BothCase{"OneValue", nullptr, {"0"}, Compare::Same, Trees::None, kInvalid, 2},
    BothCase{"FourValues", nullptr, {"0", "63", "100", "8"}, Compare::Same, Trees::None,
             kInvalid, 2},
    BothCase{"ZeroValues", nullptr, {"0", "0", "0", "0", "0"}, Compare::Same, Trees::None,
             kInvalid, 2},
    BothCase{"Cluster4096IsTaken", nullptr, {"0", "63", "100", "4096", "16"}, Compare::Same,
             Trees::None, cannotOpen(0), 2},
    BothCase{"Cluster264IsNoPowerOfTwo", nullptr, {"2", "63", "100", "264", "16"}, Compare::Same,
             Trees::None, "tazzle: cluster must be a power of two from 1 to 4096 sectors.\n", 2},
    BothCase{"EndPast2To63IsRefused", nullptr, {"2", "63", "9223372036854775808", "8", "16"},
             Compare::Same, Trees::None,
             "tazzle: end is out of range (0 to 9223372036854775807).\n", 2},
    BothCase{"StartNotBelowEnd", nullptr, {"0", "100", "100", "8", "16"}, Compare::Same,
             Trees::None, "tazzle: start (100) must lie below end (100).\n", 2},
    BothCase{"FindDriveThatDoesNotExist", nullptr, {"--find", "7"}, Compare::Same, Trees::None,
             cannotOpen(7), 2},
    BothCase{"Drive256WrapsToZero", nullptr, {"256", "63", "100", "8", "16"}, Compare::Same,
             Trees::None, cannotOpen(0), 2},
    BothCase{"Drive264WrapsToEight", nullptr, {"264", "63", "100", "8", "16"}, Compare::Same,
             Trees::None, cannotOpen(8), 2},
    BothCase{"LoneDashThenMinusOne", nullptr, {"-", "-1", "63", "100", "8", "16"}, Compare::Same,
             Trees::None, cannotOpen(255), 2},
    BothCase{"DriveThatDoesNotExist", nullptr, {"7", "63", "100", "8", "16"}, Compare::Same,
             Trees::None, cannotOpen(7), 2},
    BothCase{"DriveBesideTheMappedOnes", bareVolume, {"2", "0", "100", "8", "16"}, Compare::Same,
             Trees::None, cannotOpen(2), 2},
    BothCase{"MissingDriveBeforeAMappedOne", bareVolume, {"0", "0", "100", "8", "16"},
             Compare::Same, Trees::None, cannotOpen(0), 2}),
    caseTitle);

// The listing of real partition tables and boot sectors.
INSTANTIATE_TEST_SUITE_P(Listing, BothBuilds, testing::Values(
    BothCase{"PartitionedDisks", listingDisks, {}, Compare::Same, Trees::None, std::nullopt, 2},
    BothCase{"AfterInvalidOption", listingDisks, {"/x"}, Compare::Same, Trees::None, std::nullopt,
             2}),
    caseTitle);

// Recoveries of volumes written by mkntfs and ntfs-3g.
INSTANTIATE_TEST_SUITE_P(Recovery, BothBuilds, testing::Values(
    BothCase{"PrimaryPartition", partitionedWithSource, kRecoverDrive0, Compare::Same,
             Trees::BothBuildsAndSource, std::nullopt, 0},
    BothCase{"RangeEndingInsideTheMft", partitionedWithSource,
             {"0", "{start}", "{mftpart}", "{cluster}", "{mft}", "out"}, Compare::Same,
             Trees::BothBuilds, std::nullopt, 0},
    BothCase{"LogicalPartitionSmallClusters", partitionedWithSource,
             {"0", "{l.start}", "{l.end}", "{l.cluster}", "{l.mft}", "out"}, Compare::Same,
             Trees::BothBuilds, std::nullopt, 0},
    BothCase{"VolumeWithoutTableAsDrive1", bareVolume,
             {"1", "0", "{end}", "{cluster}", "{mft}", "out"}, Compare::Same,
             Trees::BothBuildsAndSource, std::nullopt, 0},
    BothCase{"NamesWin32WouldMisread", namesVolume, kRecoverDrive0, Compare::WindowsNames,
             Trees::BothBuildsAndSource, std::nullopt, 0},
    // The Linux build refuses a read-only output directory before it reads
    // the drive; Wine tells the .exe of no read-only volume, so it stops at
    // its first entry, with the reason on that entry's line.
    BothCase{"ReadOnlyOutputDirectory", readOnlyOutput,
             {"1", "0", "{end}", "{cluster}", "{mft}", "out"}, Compare::ExitCode,
             Trees::None, std::nullopt, 2},
    BothCase{"FullOutputDirectory", fullOutput,
             {"1", "0", "{end}", "{cluster}", "{mft}", "out"}, Compare::SameUpToErrorText,
             Trees::None, std::nullopt, 2},
    BothCase{"RangePastDriveEnd", bareVolume,
             {"1", "0", "{pastend}", "{cluster}", "{mft}", "out"}, Compare::SameUpToErrorText,
             Trees::BothBuilds, std::nullopt, -1}),
    caseTitle);

// clang-format on

// ---- On a console -----------------------------------------------------

// The text of what Wine's console wrote to a terminal: escape sequences
// dropped (a cursor step forward stands for that many blanks) and the
// carriage returns of the terminal's line ends left out.
std::string consoleText(const std::string& screen) {
  std::string text;
  for (size_t i = 0; i < screen.size(); ++i) {
    char c = screen[i];
    if (c == '\r') {
      continue;
    }
    if (c != '\x1b' || i + 1 >= screen.size()) {
      text += c;
      continue;
    }
    char kind = screen[++i];
    if (kind == '[') {
      std::string parameters;
      while (i + 1 < screen.size() && (screen[i + 1] < 0x40 || screen[i + 1] > 0x7E)) {
        parameters += screen[++i];
      }
      char final = i + 1 < screen.size() ? screen[++i] : 0;
      if (final == 'C') {
        text.append(parameters.empty() ? 1 : std::stoul(parameters), ' ');
      }
    } else if (kind == ']') {  // a window title, up to BEL or ESC backslash
      while (i + 1 < screen.size() && screen[i + 1] != '\a' && screen[i + 1] != '\x1b') {
        ++i;
      }
      i += i + 1 < screen.size() && screen[i + 1] == '\x1b' ? 2 : 1;
    }
  }
  return text;
}

// Wine's console, writing to a terminal, turns each half of a surrogate
// pair into U+FFFD on its own: WriteConsoleW gets the pair whole (the
// redirected log, written from the same text, holds the character).
std::string astralAsTwoReplacements(const std::string& utf8) {
  std::string text;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xF8) == 0xF0 && i + 3 < utf8.size()) {
      text += "\xEF\xBF\xBD\xEF\xBF\xBD";
      i += 3;
    } else {
      text += utf8[i];
    }
  }
  return text;
}

// With a console for standard output the .exe writes names through
// WriteConsoleW; the terminal shows the same lines, names beyond ASCII
// included, in the same order as the redirected log.
TEST(OnAConsole, RecoveryShowsTheSameLog) {
  requireTool("script");
  ASSERT_FALSE(tazzleExe().empty());
  TempDir dir;
  CaseSetup setup;
  partitionedWithSource(dir, setup);
  ASSERT_FALSE(HasFailure()) << "the drives could not be made";
  std::vector<std::string> arguments = substituted(kRecoverDrive0, setup.values);
  for (const char* run : {"linux", "windows"}) {
    mkdir(dir.file(run).c_str(), 0755);
    mkdir((dir.file(run) + "/out").c_str(), 0755);
  }
  std::vector<std::string> linuxCommand = {tazzleBinary()};
  linuxCommand.insert(linuxCommand.end(), arguments.begin(), arguments.end());
  ProcessResult onLinux = runProgram(
      linuxCommand, {{"TAZZLE_DRIVES", linuxDriveList(setup.drives)}}, dir.file("linux"));
  ASSERT_EQ(onLinux.exitCode, 0) << onLinux.out;

  WinePrefix prefix;
  prefix.mapDrive(0, setup.drives[0]);
  std::string command = "wine '" + tazzleExe() + "'";
  for (const std::string& argument : arguments) {
    command += " '" + argument + "'";
  }
  // script gives the .exe a terminal, which Wine turns into its console.
  // Standard error goes elsewhere, so that the status line of the scan
  // stays out of the text compared.
  ProcessResult onConsole =
      prefix.run({"script", "-qec", command + " 2>/dev/null", "/dev/null"}, dir.file("windows"));
  EXPECT_EQ(onConsole.exitCode, 0);
  EXPECT_EQ(consoleText(onConsole.out), astralAsTwoReplacements(onLinux.out));
  EXPECT_NE(consoleText(onConsole.out).find("\\Ünïcødé ☃.txt\n"), std::string::npos);
  EXPECT_EQ(
      treeDifferences(readTree(dir.file("linux") + "/out", AttributeSource::DosAttrib, false),
                      readTree(dir.file("windows") + "/out", AttributeSource::DosAttrib, false),
                      kKeptByWine, unstampedFiles(onLinux.out)),
      "");
}

}  // namespace
