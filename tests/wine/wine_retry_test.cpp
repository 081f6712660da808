// Which runs under Wine are made again: those whose output shows Wine's own
// failure, never those that failed on their own; and what a failed try
// wrote is gone before the next one, what was there before is not.
#include "tests/wine/wine_retry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/wine/wine_prefix.h"

namespace {

namespace fs = std::filesystem;

struct OutputCase {
  const char* name;
  ProcessResult result;
  bool wineFailed;
};

const OutputCase kOutputs[] = {
    // Wine's client lost its server: at the start (thread 0) and in a run.
    {"ConnectionResetAtStart",
     {1, "", "wine client error:0: recvmsg: Connection reset by peer\n"},
     true},
    {"ConnectionResetInRun",
     {1, "\\docs\\a.txt\n\\docs\\b.txt\n",
      "tazzle: warning: the disk does not match these numbers\n"
      "wine client error:2c: read: Connection reset by peer\n"},
     true},
    {"WriteToServerFailed", {1, "", "wine client error:1c: write: Bad file descriptor\r\n"}, true},
    // The server that did not start, could not be reached, or failed.
    {"ServerUnreachable",
     {1, "",
      "wine: a wine server seems to be running, but I cannot connect to it.\n"
      "   You probably need to kill that process (it might be pid 4242).\n"},
     true},
    {"ServerNeverStarted",
     {1, "", "wine: for some mysterious reason, the wine server never started.\n"},
     true},
    {"ServerDirectoryGone",
     {1, "", "wine: chdir to /tmp/.wine-0/server-803-4a2b1 : No such file or directory\n"},
     true},
    {"ServerItself", {1, "", "wineserver: failed to create socket: Address in use\n"}, true},
    // Shown on standard output (a terminal's, say) as well.
    {"OnStandardOutput", {1, "wine client error:0: recvmsg: Connection reset by peer\n", ""}, true},

    // The program's own outcomes, whatever the exit code.
    {"Success", {0, "\\docs\\a.txt\n", ""}, false},
    {"ProgramRefused",
     {2, "", "tazzle: Can't enter the output directory Z:\\tmp\\out: Access denied\n"},
     false},
    {"ProgramInterrupted", {2, "\\a.txt\ntazzle: interrupted at sector 4096\n", ""}, false},
    {"EndedBySignal", {128 + 9, "", ""}, false},
    {"NoOutputAtAll", {1, "", ""}, false},
    // The program's faults, reported by Wine's loader.
    {"ProgramCrashed",
     {128 + 6, "",
      "wine: Unhandled page fault on read access to 00000000 at address 00401234 (thread 0024), "
      "starting debugger...\n"},
     false},
    {"UnimplementedCall",
     {1, "", "wine: Call from 7B012345 to unimplemented function server.dll.Open, aborting\n"},
     false},
    // Wine's notes that are no failure.
    {"ConfigurationCreated",
     {0, "", "wine: created the configuration directory '/root/.wine'\n"},
     false},
    // Wine's words inside a line of the program's (a recovered name).
    {"WordsInAFileName", {0, "\\notes\\wine client error:0: recvmsg.txt\n", ""}, false},
    {"WordsInAMessage",
     {2, "", "tazzle: Can't create wineserver: log.txt in the output directory\n"},
     false},
};

class WineOutputs : public testing::TestWithParam<OutputCase> {};

TEST_P(WineOutputs, TellsWineFailuresFromTheProgramsOwn) {
  const OutputCase& c = GetParam();
  std::string line = wineFailure(c.result);
  EXPECT_EQ(!line.empty(), c.wineFailed) << "line: " << line;
  if (c.wineFailed) {
    // The line names the failure, whole and without its line end.
    EXPECT_NE((c.result.err + c.result.out).find(line), std::string::npos);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, WineOutputs, testing::ValuesIn(kOutputs),
                         [](const testing::TestParamInfo<OutputCase>& info) {
                           return std::string(info.param.name);
                         });

const ProcessResult kWineFlake{1, "", "wine client error:0: recvmsg: Connection reset by peer\n"};
const ProcessResult kDone{0, "\\a.txt\n", ""};
const ProcessResult kRefused{2, "", "tazzle: Can't enter the output directory\n"};

struct SequenceCase {
  const char* name;
  std::vector<ProcessResult> tries;  // what each try gives, in turn
  size_t made;                       // tries made
  int exitCode;                      // the result returned
};

const SequenceCase kSequences[] = {
    {"FirstTryWhole", {kDone}, 1, 0},
    {"WineFailsOnce", {kWineFlake, kDone}, 2, 0},
    {"WineFailsTwice", {kWineFlake, kWineFlake, kDone}, 3, 0},
    // Three tries at most; the last one's result stands.
    {"WineFailsEveryTime", {kWineFlake, kWineFlake, kWineFlake, kDone}, 3, 1},
    // The program's own failure is never made again.
    {"ProgramFails", {kRefused, kDone}, 1, 2},
    {"WineFailsThenProgramFails", {kWineFlake, kRefused, kDone}, 2, 2},
};

class WineRetries : public testing::TestWithParam<SequenceCase> {};

TEST_P(WineRetries, MakesRunsAgainOnlyAfterWineFailed) {
  const SequenceCase& c = GetParam();
  size_t made = 0;
  testing::internal::CaptureStderr();
  ProcessResult result =
      retryWineFailures([&] { return c.tries.at(made++); }, {}, "the test's run");
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(made, c.made);
  EXPECT_EQ(result.exitCode, c.exitCode);
  // Each retry is said, with the line of Wine's that caused it.
  size_t retries = 0;
  for (size_t at = said.find("retrying"); at != std::string::npos;
       at = said.find("retrying", at + 1)) {
    ++retries;
  }
  EXPECT_EQ(retries, c.made - 1) << said;
  if (c.made > 1) {
    EXPECT_NE(said.find("the test's run"), std::string::npos) << said;
    EXPECT_NE(said.find("recvmsg: Connection reset by peer"), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, WineRetries, testing::ValuesIn(kSequences),
                         [](const testing::TestParamInfo<SequenceCase>& info) {
                           return std::string(info.param.name);
                         });

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// An output directory that held a tree and a link out of it before the
// run: what a try that Wine failed made there (files, a read-only
// directory, a file in a directory that was there) goes before the next
// try; the tree, the link and what the link leads to stay.
TEST(WineRetryOutputs, NextTryStartsFromWhatWasThereBefore) {
  TempDir work;
  std::string out = work.file("out");
  std::string elsewhere = work.file("elsewhere");
  fs::create_directories(out + "/kept");
  fs::create_directories(elsewhere);
  writeText(out + "/kept/old.txt", "old");
  writeText(elsewhere + "/precious.txt", "precious");
  fs::create_directory_symlink(elsewhere, out + "/link");
  std::vector<std::string> before = listTree(out);

  std::vector<std::vector<std::string>> seen;
  auto attempt = [&] {
    seen.push_back(listTree(out));
    if (seen.size() > 1) {
      writeText(out + "/second.txt", "second");
      return kDone;
    }
    writeText(out + "/new.txt", "new");
    writeText(out + "/kept/new.txt", "new");
    fs::create_directories(out + "/made/deeper");
    writeText(out + "/made/deeper/file.txt", "file");
    chmod((out + "/made/deeper").c_str(), 0555);
    chmod((out + "/made").c_str(), 0555);
    return kWineFlake;
  };
  testing::internal::CaptureStderr();
  ProcessResult result = retryWineFailures(attempt, {out}, "the test's run");
  testing::internal::GetCapturedStderr();

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(seen[1], before);
  // The last try's output is kept.
  std::vector<std::string> after = before;
  after.push_back("second.txt");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(listTree(out), after);
  EXPECT_EQ(readFileBytes(elsewhere + "/precious.txt"),
            Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  EXPECT_TRUE(fs::is_symlink(out + "/link"));
}

// A run that failed on its own keeps what it wrote: it is the test's to
// look at.
TEST(WineRetryOutputs, ProgramsOwnFailureKeepsItsOutput) {
  TempDir work;
  std::string out = work.file("out");
  fs::create_directories(out);
  ProcessResult result = retryWineFailures(
      [&] {
        writeText(out + "/partial.txt", "partial");
        return kRefused;
      },
      {out}, "the test's run");
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(listTree(out), std::vector<std::string>({"partial.txt"}));
}

// A prefix's runs retry into where they run and into an OUTDIR given on
// drive Z:, each of them as it was before the first try.
TEST(WineRetryOutputs, PrefixRunsStartAgainFromTheirEmptyOutputs) {
  TempDir work;
  std::string cwd = work.file("cwd");
  std::string out = work.file("out");
  fs::create_directories(cwd);
  fs::create_directories(out);
  writeText(out + "/there-before.txt", "");
  std::string outOnZ = "Z:" + out;
  std::replace(outOnZ.begin(), outOnZ.end(), '/', '\\');
  // The first try writes into both and fails as Wine's client does; the
  // next one lists what it finds.
  std::string script = "if [ ! -e '" + work.file("tried") + "' ]; then touch '" +
                       work.file("tried") + "' made-in-cwd '" + out +
                       "/made-in-out'; echo 'wine client error:0: recvmsg: Connection reset by "
                       "peer' >&2; exit 1; fi; ls -A . '" +
                       out + "'";
  WinePrefix prefix;
  testing::internal::CaptureStderr();
  ProcessResult result = prefix.run({"sh", "-c", script, "sh", outOnZ}, cwd);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, ".:\n\n" + out + ":\nthere-before.txt\n");
  EXPECT_NE(said.find("Connection reset by peer"), std::string::npos) << said;
}

}  // namespace
