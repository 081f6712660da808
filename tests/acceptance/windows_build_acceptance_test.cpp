// The acceptance recoveries once more with the Windows build under Wine:
// tazzle.exe reads the damaged copy as physical drive 0 of a Wine prefix of
// its own, with the numbers of the listing, and must print the Linux
// build's log byte for byte and bring back the tree as exact as Wine can
// hold it (every bit but archive). The tree holds no name that the Windows
// build writes in another way (tests/tools/make_tree.py refuses them), so
// both builds make the same paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/acceptance/damaged_copy.h"
#include "tests/support/fixtures.h"
#include "tests/wine/wine_prefix.h"

namespace {

// The prefix's Z: drive is the host's root.
std::string onDriveZ(const std::string& path) {
  std::string windows = "Z:" + path;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

// Where two logs part: the first line that differs, with its number.
std::string firstDifference(const std::string& expected, const std::string& actual) {
  std::istringstream want(expected);
  std::istringstream got(actual);
  std::string wantLine;
  std::string gotLine;
  for (size_t number = 1;; ++number) {
    bool moreWanted = static_cast<bool>(std::getline(want, wantLine));
    bool moreGot = static_cast<bool>(std::getline(got, gotLine));
    if (!moreWanted && !moreGot) {
      return "the logs differ only in their line ends";
    }
    if (!moreWanted || !moreGot || wantLine != gotLine) {
      return "line " + std::to_string(number) + ": Linux '" + (moreWanted ? wantLine : "<end>") +
             "', Windows '" + (moreGot ? gotLine : "<end>") + "'";
    }
  }
}

class WindowsBuildAcceptance : public ::testing::TestWithParam<AcceptanceCase> {};

TEST_P(WindowsBuildAcceptance, SameLogAndEveryFileExact) {
  const AcceptanceCase& c = GetParam();
  ASSERT_FALSE(tazzleExe().empty());
  TempDir work;
  DamagedCopy copy;
  makeDamagedCopy(c, work, &copy);
  if (HasFatalFailure()) {
    return;
  }
  std::string linuxRun = makeRunDirectory(work, "linux");
  std::string windowsRun = makeRunDirectory(work, "windows");

  std::vector<std::string> arguments = copy.arguments;
  arguments.push_back(linuxRun + "/out");
  ProcessResult onLinux = runTazzle(arguments, {copy.image}, linuxRun + "/cwd");
  ASSERT_EQ(onLinux.exitCode, 0) << "the Linux build failed:\n" << logTail(onLinux);

  WinePrefix prefix;
  ASSERT_FALSE(HasFailure()) << "no Wine prefix";
  prefix.mapDrive(0, copy.image);
  arguments.back() = onDriveZ(windowsRun + "/out");
  ProcessResult onWindows = prefix.runTazzle(arguments, windowsRun + "/cwd");
  EXPECT_EQ(onWindows.exitCode, 0) << "last lines of the log:\n" << logTail(onWindows);
  EXPECT_TRUE(onWindows.out == onLinux.out) << "the Windows build's log is not the Linux build's: "
                                            << firstDifference(onLinux.out, onWindows.out);
  EXPECT_EQ(fileHash(copy.image), copy.hash) << "a run changed the image it read";
  EXPECT_EQ(strayEntries(work.path(), {"linux", "windows"}), std::vector<std::string>{})
      << "a run made entries outside its output directory";

  compareWithManifest(c, copy, windowsRun + "/out", onWindows.out, Recorder::WindowsBuild,
                      std::string(c.volume) + " " + c.damage.kind + " (Windows build)");
}

INSTANTIATE_TEST_SUITE_P(Volumes, WindowsBuildAcceptance, ::testing::ValuesIn(acceptanceCases()),
                         [](const ::testing::TestParamInfo<AcceptanceCase>& info) {
                           return caseName(info.param);
                         });

}  // namespace
