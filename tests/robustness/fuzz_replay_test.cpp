// The fuzz targets on their saved inputs: the seed corpora and the inputs
// of past findings (tests/fuzz/regressions/<target>/), each through the
// target's replay binary, which aborts on a failed check. Runs on every
// build, sanitizers or not, so a fixed finding stays fixed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

class FuzzReplay : public testing::TestWithParam<const char*> {};

TEST_P(FuzzReplay, SavedInputsRunToTheirEnd) {
  std::string target = GetParam();
  std::string replay = std::string(TAZZLE_FUZZ_REPLAYS) + "/" + target + "_replay";
  std::string corpus = sourceDir() + "/tests/fuzz/corpus/" + target;
  std::string regressions = sourceDir() + "/tests/fuzz/regressions/" + target;
  ASSERT_TRUE(exists(replay)) << replay;
  ASSERT_TRUE(exists(corpus)) << "no seed corpus at " << corpus;
  std::vector<std::string> command = {replay, corpus};
  if (exists(regressions)) {
    command.push_back(regressions);
  }
  ProcessResult result = runProgram(command);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find(" inputs\n"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         testing::Values("record", "attribute", "run_list", "listing", "recovery",
                                         "lznt1", "search", "xpress_huffman", "lzx"));

}  // namespace
