// Real volumes on a failing drive, both builds: the reads of chosen sectors
// fail (tests/robustness/fail_pread.c, preloaded into the Linux build and
// into Wine's process of the Windows build), and everything outside those
// sectors must come back exact, each bad stretch named once in the log,
// the summary's count right and the exit code 2. Then a volume whose
// compressed file has a unit that does not decompress: every other unit
// exact, the file's line marked.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/acceptance/volumes.h"
#include "tests/support/fixtures.h"
#include "tests/wine/wine_prefix.h"

namespace {

// The Windows build's text for EIO under Wine differs from Linux's
// strerror; the checks look at sectors and counts, not at the texts.
std::string failShim() {
  return std::string(TAZZLE_FAIL_SHIM_DIR) + "/$LIB/libtazzle_fail_pread.so";
}

const AcceptanceVolume* findVolume(const std::vector<AcceptanceVolume>& volumes,
                                   const std::string& name) {
  for (const AcceptanceVolume& volume : volumes) {
    if (volume.name == name) return &volume;
  }
  return nullptr;
}

// The shim's environment. A sanitizer build wants its runtime first among
// the libraries; the shim replaces nothing that runtime looks at.
std::map<std::string, std::string> shimEnvironment() {
  const char* sanitizer = getenv("ASAN_OPTIONS");
  std::string options = sanitizer != nullptr && *sanitizer != 0 ? std::string(sanitizer) + ":" : "";
  return {{"LD_PRELOAD", failShim()}, {"ASAN_OPTIONS", options + "verify_asan_link_order=0"}};
}

std::vector<std::string> recoveryArguments(const AcceptanceVolume& volume, const std::string& out) {
  return {"0",
          std::to_string(volume.start),
          std::to_string(volume.end),
          std::to_string(volume.clusterSectors),
          std::to_string(volume.mftOffset),
          out};
}

struct Build {
  const char* name;
  bool windows;
};

// One run of one build over `image` as drive 0, with `environment` added.
ProcessResult runBuild(const Build& build, const std::string& image,
                       const std::vector<std::string>& arguments,
                       std::map<std::string, std::string> environment,
                       const std::string& directory) {
  if (!build.windows) {
    environment["TAZZLE_DRIVES"] = image;
    std::vector<std::string> command = {tazzleBinary()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram(command, environment, directory);
  }
  WinePrefix prefix;
  prefix.mapDrive(0, image);
  return prefix.runTazzle(arguments, directory, environment);
}

struct FailingCase {
  const char* name;
  const char* kind;  // check_bad_sectors.py pick KIND, or "every" for every 100th sector
  Build build;
};

void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.name << " " << c.build.name; }

class FailingDrive : public testing::TestWithParam<FailingCase> {};

TEST_P(FailingDrive, EverythingOutsideTheBadSectorsComesBackExact) {
  const FailingCase& c = GetParam();
  std::vector<AcceptanceVolume> volumes = acceptanceVolumes();
  const AcceptanceVolume* volume = findVolume(volumes, "c4096");
  ASSERT_NE(volume, nullptr);
  std::string start = std::to_string(volume->start);

  std::map<std::string, std::string> environment = shimEnvironment();
  std::string bad;
  if (std::string(c.kind) == "every") {
    environment["TAZZLE_FAIL_EVERY"] = "100";
    bad = "every:100";
  } else {
    ProcessResult picked =
        runTool("check_bad_sectors.py", {"pick", c.kind, volume->image, start, volume->manifest});
    ASSERT_EQ(picked.exitCode, 0) << picked.out << picked.err;
    bad = picked.out.substr(0, picked.out.find('\n'));
    environment["TAZZLE_FAIL_SECTORS"] = bad;
  }
  if (c.build.windows) {
    environment["TAZZLE_FAIL_FILE"] = volume->image;
  }

  TempDir work;
  std::string out = work.file("out");
  mkdir(out.c_str(), 0755);
  ProcessResult run =
      runBuild(c.build, volume->image, recoveryArguments(*volume, out), environment, work.path());
  EXPECT_EQ(run.exitCode, 2) << run.err;
  writeFileBytes(work.file("log.txt"), Bytes(run.out.begin(), run.out.end()));
  writeFileBytes(work.file("summary.txt"), Bytes(run.err.begin(), run.err.end()));
  ProcessResult check =
      runTool("check_bad_sectors.py", {"check", volume->image, start, volume->manifest, out,
                                       work.file("log.txt"), work.file("summary.txt"), bad});
  EXPECT_EQ(check.exitCode, 0) << "bad sectors " << bad << "\n" << check.out << check.err;
  printf("%s %s, bad %s: %s", c.name, c.build.name, bad.substr(0, 60).c_str(), check.out.c_str());
}

constexpr Build kLinux{"Linux", false};
constexpr Build kWindows{"Windows", true};

INSTANTIATE_TEST_SUITE_P(Damage, FailingDrive,
                         testing::Values(FailingCase{"BootArea", "boot", kLinux},
                                         FailingCase{"BootArea", "boot", kWindows},
                                         FailingCase{"InsideTheMft", "mft", kLinux},
                                         FailingCase{"InsideTheMft", "mft", kWindows},
                                         FailingCase{"InsideAFile", "content", kLinux},
                                         FailingCase{"InsideAFile", "content", kWindows},
                                         FailingCase{"TenThousandSectors", "region", kLinux},
                                         FailingCase{"TenThousandSectors", "region", kWindows},
                                         FailingCase{"EveryHundredthSector", "every", kLinux},
                                         FailingCase{"EveryHundredthSector", "every", kWindows}),
                         [](const testing::TestParamInfo<FailingCase>& info) {
                           return std::string(info.param.name) + info.param.build.name;
                         });

class DamagedUnit : public testing::TestWithParam<Build> {};

TEST_P(DamagedUnit, CostsOnlyThatUnit) {
  std::vector<AcceptanceVolume> volumes = acceptanceVolumes();
  const AcceptanceVolume* volume = findVolume(volumes, "c4096");
  ASSERT_NE(volume, nullptr);
  TempDir work;
  std::string copy = work.file("damaged.img");
  ProcessResult damaged = runTool(
      "check_bad_sectors.py",
      {"damage-unit", volume->image, std::to_string(volume->start), volume->manifest, copy});
  ASSERT_EQ(damaged.exitCode, 0) << damaged.out << damaged.err;
  // "PATH FIRST LIMIT": the file and the unit's bytes in it.
  size_t limitAt = damaged.out.rfind(' ', damaged.out.size() - 2);
  size_t firstAt = damaged.out.rfind(' ', limitAt - 1);
  std::string path = damaged.out.substr(0, firstAt);
  uint64_t first = std::stoull(damaged.out.substr(firstAt + 1));
  uint64_t limit = std::stoull(damaged.out.substr(limitAt + 1));

  std::string out = work.file("out");
  mkdir(out.c_str(), 0755);
  ProcessResult run = runBuild(GetParam(), copy, recoveryArguments(*volume, out), {}, work.path());
  EXPECT_EQ(run.exitCode, 2) << run.err;
  std::string line = "\\" + path + " (1 units damaged)\n";
  for (char& c : line) c = c == '/' ? '\\' : c;
  EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;

  // The same file from the intact volume, with the unit's bytes as zeros.
  std::string intact = work.file("intact");
  mkdir(intact.c_str(), 0755);
  ProcessResult clean =
      runBuild(GetParam(), volume->image, recoveryArguments(*volume, intact), {}, work.path());
  EXPECT_EQ(clean.exitCode, 0) << clean.err;
  Bytes expected = readFileBytes(intact + "/" + path);
  ASSERT_GT(expected.size(), limit);
  std::fill(expected.begin() + first, expected.begin() + limit, 0);
  EXPECT_TRUE(readFileBytes(out + "/" + path) == expected) << path;
  struct stat recovered, reference;
  ASSERT_EQ(stat((out + "/" + path).c_str(), &recovered), 0);
  ASSERT_EQ(stat((intact + "/" + path).c_str(), &reference), 0);
  EXPECT_EQ(recovered.st_mtim.tv_sec, reference.st_mtim.tv_sec);  // the file keeps its times
  EXPECT_EQ(recovered.st_mtim.tv_nsec, reference.st_mtim.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(Builds, DamagedUnit, testing::Values(kLinux, kWindows),
                         [](const testing::TestParamInfo<Build>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
