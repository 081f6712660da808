// The README's first command: the demo makes a damaged NTFS disk with
// ntfs-3g, recovers it with the built tazzle and must find every file of
// its tree back exact.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/fixtures.h"

namespace {

TEST(Demo, RecoversEveryFileOfItsDamagedDisk) {
  for (const char* tool : {"mkntfs", "ntfs-3g", "sfdisk", "sha256sum"}) {
    requireTool(tool);
  }
  ProcessResult demo =
      runProgram({"sh", sourceDir() + "/tests/tools/demo.sh", "--tazzle", tazzleBinary()});
  ASSERT_EQ(demo.exitCode, 0) << demo.out << demo.err;
  // The damaged listing keeps the partition's row, without the NTFS numbers.
  EXPECT_TRUE(std::regex_search(demo.out, std::regex("\n    2048            [0-9]+ +\\| 2048 ")))
      << demo.out;
  std::smatch count;
  ASSERT_TRUE(std::regex_search(demo.out, count,
                                std::regex("\n([0-9]+) of ([0-9]+) files came back exact")))
      << demo.out;
  EXPECT_EQ(count[1], count[2]);
  EXPECT_GE(std::stoi(count[2]), 30);
  EXPECT_EQ(demo.out.find("Building"), std::string::npos) << "the demo built its own tazzle";
}

}  // namespace
