// Recovery of real NTFS volumes: mkntfs made them, ntfs-3g wrote a tree of
// awkward files into them, and a copy of each is damaged the way users meet
// it. tazzle, run with the numbers its listing prints for the undamaged
// disk, must bring back every file of the tree at its path, exact.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/acceptance/damaged_copy.h"
#include "tests/acceptance/volumes.h"
#include "tests/support/fixtures.h"

namespace {

class RecoveryAcceptance : public ::testing::TestWithParam<AcceptanceCase> {};

TEST_P(RecoveryAcceptance, EveryFileComesBackExact) {
  const AcceptanceCase& c = GetParam();
  TempDir work;
  DamagedCopy copy;
  makeDamagedCopy(c, work, &copy);
  if (HasFatalFailure()) {
    return;
  }
  std::string run = makeRunDirectory(work, "linux");
  std::vector<std::string> arguments = copy.arguments;
  arguments.push_back(run + "/out");
  ProcessResult recovery = runTazzle(arguments, {copy.image}, run + "/cwd");
  EXPECT_EQ(recovery.exitCode, 0) << "last lines of the log:\n" << logTail(recovery);
  EXPECT_EQ(fileHash(copy.image), copy.hash) << "the run changed the image it read";
  EXPECT_EQ(strayEntries(work.path(), {"linux"}), std::vector<std::string>{})
      << "the run made entries outside its output directory";

  std::vector<std::string> counted = {copy.image};
  counted.insert(counted.end(), copy.arguments.begin() + 1, copy.arguments.end());
  ProcessResult expectedLines = runTool("expected_lines.py", counted);
  ASSERT_EQ(expectedLines.exitCode, 0) << expectedLines.out << expectedLines.err;
  EXPECT_EQ(countLines(recovery.out), std::stoull(expectedLines.out))
      << "one line per record sector reached";

  if (!copy.changedRecord.empty()) {
    EXPECT_NE(recovery.out.find(" (run overlaps the MFT)\n"), std::string::npos)
        << "the file whose run was moved over the MFT says nothing of it";
  }
  compareWithManifest(c, copy, run + "/out", recovery.out, Recorder::LinuxBuild,
                      std::string(c.volume) + " " + c.damage.kind);
}

INSTANTIATE_TEST_SUITE_P(Volumes, RecoveryAcceptance, ::testing::ValuesIn(acceptanceCases()),
                         [](const ::testing::TestParamInfo<AcceptanceCase>& info) {
                           return caseName(info.param);
                         });

}  // namespace
