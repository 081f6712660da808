// The status line of a long scan: on standard error when it is a terminal,
// erased at the end, and never in the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/fixtures.h"

namespace {

TEST(Progress, ShownOnATerminalOnlyAndErasedAtTheEnd) {
  TempDir work;
  // A sparse image large enough for the scan to take more than a moment.
  DiskImage image(work.file("big.img"), uint64_t{1} << 28);
  image.writeSector(1000, {'F', 'I', 'L', 'E'});
  std::string out = work.file("out");
  mkdir(out.c_str(), 0755);
  std::string end = std::to_string((uint64_t{1} << 28) / 512);

  ProcessResult piped = runTazzle({"0", "0", end, "8", "16", out}, {image.path()});
  EXPECT_EQ(piped.exitCode, 0);
  // Off a terminal only the summary, without a status line.
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  EXPECT_TRUE(piped.err.starts_with("tazzle: ")) << piped.err;

  int terminal = -1;
  std::string outPath = work.file("stdout");
  pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    int log = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, 1);
    setenv("TAZZLE_DRIVES", image.path().c_str(), 1);
    execl(tazzleBinary().c_str(), "tazzle", "0", "0", end.c_str(), "8", "16", out.c_str(), nullptr);
    _exit(127);
  }
  std::string shown;
  char chunk[4096];
  for (;;) {
    ssize_t got = read(terminal, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    shown.append(chunk, static_cast<size_t>(got));
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(shown.find(" sectors ("), std::string::npos) << shown;
  EXPECT_NE(shown.find(" records, "), std::string::npos);
  // The status line is blanked out again before the summary, which starts
  // on a clean line.
  size_t summary = shown.find("tazzle: ");
  ASSERT_NE(summary, std::string::npos) << shown;
  std::string statusLine = shown.substr(0, summary);
  ASSERT_FALSE(statusLine.empty());
  size_t lastReturn = statusLine.find_last_of('\r', statusLine.size() - 2);
  ASSERT_NE(lastReturn, std::string::npos);
  EXPECT_EQ(statusLine.back(), '\r');
  EXPECT_EQ(statusLine.find_first_not_of(' ', lastReturn + 1), statusLine.size() - 1);
  Bytes log = readFileBytes(outPath);
  EXPECT_EQ(std::string(log.begin(), log.end()), piped.out);
}

}  // namespace
