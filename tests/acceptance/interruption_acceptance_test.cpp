// Interrupted runs on a real volume, both builds: a signal at a random
// point (Wine turns SIGINT into the console's Ctrl+C event), two signals
// while a file is being written, and a log read by `head -1`. Whatever the
// point, every file on disk is in the log, none is left partial without a
// mark, the log's last line and the summary tell where to go on, and a run
// with --from from there gives the same tree as a run that was never
// interrupted, with no ".0" beside what was there.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/acceptance/volumes.h"
#include "tests/support/fixtures.h"
#include "tests/wine/wine_prefix.h"
#include "tests/wine/wine_retry.h"

namespace fs = std::filesystem;

namespace {

std::string failShim() {
  return std::string(TAZZLE_FAIL_SHIM_DIR) + "/$LIB/libtazzle_fail_pread.so";
}

const AcceptanceVolume& volumeNamed(const std::vector<AcceptanceVolume>& volumes,
                                    const std::string& name) {
  for (const AcceptanceVolume& volume : volumes) {
    if (volume.name == name) return volume;
  }
  ADD_FAILURE() << "no volume " << name;
  return volumes.front();
}

// One entry of a recovered tree: a directory, or a file's bytes and
// modification time.
struct Entry {
  bool directory;
  Bytes bytes;
  int64_t mtimeNanoseconds;
  bool operator==(const Entry&) const = default;
};
typedef std::map<std::string, Entry> Tree;

Tree readTree(const std::string& root) {
  Tree tree;
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
    std::string path = fs::relative(item.path(), root).string();
    struct stat info;
    lstat(item.path().c_str(), &info);
    Entry entry{S_ISDIR(info.st_mode), {}, 0};
    if (!entry.directory) {
      entry.bytes = readFileBytes(item.path().string());
      entry.mtimeNanoseconds = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    }
    tree[path] = entry;
  }
  return tree;
}

// The log's line for `path` ("a/b" is "\\a\\b", maybe with a tail), or "".
std::string lineOf(const std::string& log, const std::string& path);

// The differences of two trees. A file whose line in `log` has a tail was
// given up or marked: a given-up file keeps the time it was made, so only
// its bytes count.
std::string treeDifferences(const Tree& expected, const Tree& actual, const std::string& log) {
  std::string differences;
  for (const auto& [path, entry] : expected) {
    auto found = actual.find(path);
    if (found == actual.end()) {
      differences += "missing " + path + "\n";
      continue;
    }
    bool timed = entry.directory || lineOf(log, path).find(" (") == std::string::npos;
    if (timed ? !(found->second == entry) : found->second.bytes != entry.bytes) {
      differences += "differs " + path + "\n";
    }
  }
  for (const auto& [path, entry] : actual) {
    if (expected.count(path) == 0) differences += "extra " + path + "\n";
  }
  return differences;
}

// The log's line for `path` ("a/b" is "\a\b", maybe with a tail), or "".
std::string lineOf(const std::string& log, const std::string& path) {
  std::string wanted = "\\" + path;
  for (char& c : wanted) c = c == '/' ? '\\' : c;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line == wanted || line.starts_with(wanted + " (")) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

struct Build {
  const char* name;
  bool windows;
};

// Runs one build over the volume's image as drive 0 into `out`, calling
// `meanwhile` with the process id and its log's path while it runs.
class Runner {
 public:
  Runner(const Build& build, const AcceptanceVolume& volume) : build_(build), volume_(volume) {
    if (build.windows) {
      prefix_ = std::make_unique<WinePrefix>();
      prefix_->mapDrive(0, volume.image);
    }
  }

  std::vector<std::string> arguments(const std::string& out) const {
    return {"0",
            std::to_string(volume_.start),
            std::to_string(volume_.end),
            std::to_string(volume_.clusterSectors),
            std::to_string(volume_.mftOffset),
            out};
  }

  // The command line of the build with `arguments`.
  std::vector<std::string> command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command;
    if (build_.windows) {
      command = {"wine", tazzleExe()};
    } else {
      command = {tazzleBinary()};
    }
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  std::map<std::string, std::string> environment(
      const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> all;
    if (build_.windows) {
      all = prefix_->environment();
    } else {
      all["TAZZLE_DRIVES"] = volume_.image;
    }
    for (const auto& [name, value] : extra) all[name] = value;
    return all;
  }

  ProcessResult run(
      const std::vector<std::string>& arguments,
      const std::map<std::string, std::string>& extra = {},
      const std::function<void(int, const std::string&)>& meanwhile = [](int, const std::string&) {
      }) const {
    auto once = [&] {
      return runProgramMeanwhile(command(arguments), environment(extra), "", meanwhile);
    };
    if (!build_.windows) return once();
    // OUTDIR comes last.
    return retryWineFailures(once, {arguments.back()}, "the Windows build");
  }

  // Reads that wait a moment, so that a run lasts long enough to be met
  // at any point: `sectors` slow by `milliseconds` each read.
  std::map<std::string, std::string> slowReads(const std::string& sectors, int milliseconds) const {
    const char* sanitizer = getenv("ASAN_OPTIONS");
    std::string options =
        sanitizer != nullptr && *sanitizer != 0 ? std::string(sanitizer) + ":" : "";
    return {{"LD_PRELOAD", failShim()},
            {"TAZZLE_SLOW_SECTORS", sectors},
            {"TAZZLE_SLOW_MS", std::to_string(milliseconds)},
            {"TAZZLE_FAIL_FILE", volume_.image},
            {"ASAN_OPTIONS", options + "verify_asan_link_order=0"}};
  }

 private:
  Build build_;
  AcceptanceVolume volume_;
  std::unique_ptr<WinePrefix> prefix_;
};

// Waits until the log at `logPath` has its first line (the program is
// under way, past Wine's start), at most a few seconds.
void waitForFirstLine(const std::string& logPath) {
  for (int i = 0; i < 1000; ++i) {
    struct stat info;
    if (stat(logPath.c_str(), &info) == 0 && info.st_size > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The sector of the log's last line "tazzle: interrupted at sector N";
// -1 when the log does not end so.
int64_t interruptedAt(const std::string& log) {
  const std::string marker = "tazzle: interrupted at sector ";
  size_t at = log.rfind(marker);
  if (at == std::string::npos || log.find('\n', at) != log.size() - 1) return -1;
  return std::stoll(log.substr(at + marker.size()));
}

// What every interrupted run must have left: the log's last line and the
// hint with --from, every file on disk in the log, and no file that
// differs from the uninterrupted run's without a mark on its line.
void checkInterrupted(const ProcessResult& run, const std::string& out, const Tree& reference,
                      const std::vector<std::string>& arguments, int64_t sector, bool logReadable) {
  EXPECT_EQ(run.exitCode, 2) << run.err;
  std::string hint = "tazzle: to go on: tazzle --from " + std::to_string(sector);
  for (const std::string& argument : arguments) hint += " " + argument;
  EXPECT_NE(run.err.find(hint + "\n"), std::string::npos) << hint << "\n" << run.err;
  if (!logReadable) return;
  for (const auto& [path, entry] : readTree(out)) {
    if (entry.directory) continue;
    std::string line = lineOf(run.out, path);
    EXPECT_NE(line, "") << path << " is on disk but not in the log";
    auto same = reference.find(path);
    if (line.find(" (") == std::string::npos) {
      EXPECT_TRUE(same != reference.end() && same->second == entry)
          << path << " is left partial without a mark";
    }
  }
}

struct PointCase {
  const char* name;
  Build build;
  int signal;
};

void PrintTo(const PointCase& c, std::ostream* out) { *out << c.name << " " << c.build.name; }

class InterruptedRun : public testing::TestWithParam<PointCase> {};

constexpr Build kLinux{"Linux", false};
constexpr Build kWindows{"Windows", true};

// A signal at random points of a run: the run ends after the file being
// written, and --from from where it stopped gives the whole tree.
TEST_P(InterruptedRun, GoesOnWithFromToTheSameTree) {
  const PointCase& c = GetParam();
  std::vector<AcceptanceVolume> volumes = acceptanceVolumes();
  const AcceptanceVolume& volume = volumeNamed(volumes, "c4096");
  Runner runner(c.build, volume);
  TempDir work;
  std::string referenceOut = work.file("reference");
  mkdir(referenceOut.c_str(), 0755);
  ProcessResult whole = runner.run(runner.arguments(referenceOut));
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  Tree reference = readTree(referenceOut);

  // Every read waits 1 ms: the run lasts a second or two, and a signal
  // can land in the MFT's own pass, in the pass over the range, between
  // records and inside a file's copy.
  std::mt19937 random(static_cast<unsigned>(c.signal) * 7919u + (c.build.windows ? 1u : 0u));
  std::uniform_int_distribution<int> delay(0, 1500);
  for (int point = 0; point < 3; ++point) {
    int milliseconds = delay(random);
    SCOPED_TRACE("signal " + std::to_string(c.signal) + " after " + std::to_string(milliseconds) +
                 " ms");
    std::string out = work.file("out" + std::to_string(point));
    mkdir(out.c_str(), 0755);
    std::vector<std::string> arguments = runner.arguments(out);
    ProcessResult run = runner.run(
        arguments, runner.slowReads("0-4294967295", 1), [&](int pid, const std::string& log) {
          waitForFirstLine(log);
          std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
          kill(pid, c.signal);
        });
    int64_t sector = interruptedAt(run.out);
    if (sector < 0) {
      // The run was through before the signal came.
      EXPECT_EQ(run.exitCode, 0) << run.out.substr(run.out.size() > 500 ? run.out.size() - 500 : 0)
                                 << run.err;
      EXPECT_EQ(treeDifferences(reference, readTree(out), whole.out), "");
      continue;
    }
    checkInterrupted(run, out, reference, arguments, sector, true);
    std::vector<std::string> again = {"--from", std::to_string(sector)};
    again.insert(again.end(), arguments.begin(), arguments.end());
    ProcessResult rest = runner.run(again);
    EXPECT_EQ(rest.exitCode, 0) << rest.err;
    EXPECT_EQ(treeDifferences(reference, readTree(out), whole.out), "")
        << "interrupted at sector " << sector;
  }
}

// SIGTERM and SIGHUP reach the Windows build under Wine as nothing it can
// handle (Wine ends the process), so they are the Linux build's alone.
INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRun,
                         testing::Values(PointCase{"Interrupt", kLinux, SIGINT},
                                         PointCase{"Terminate", kLinux, SIGTERM},
                                         PointCase{"HangUp", kLinux, SIGHUP},
                                         PointCase{"Interrupt", kWindows, SIGINT}),
                         [](const testing::TestParamInfo<PointCase>& info) {
                           return std::string(info.param.name) + info.param.build.name;
                         });

class Interruptions : public testing::TestWithParam<Build> {};

// A second signal while a file is being written ends the run at once and
// removes that file; --from then makes it again.
TEST_P(Interruptions, SecondSignalRemovesTheFileBeingWritten) {
  std::vector<AcceptanceVolume> volumes = acceptanceVolumes();
  const AcceptanceVolume& volume = volumeNamed(volumes, "c4096");
  Runner runner(GetParam(), volume);
  ProcessResult picked =
      runTool("check_bad_sectors.py",
              {"pick", "largest", volume.image, std::to_string(volume.start), volume.manifest});
  ASSERT_EQ(picked.exitCode, 0) << picked.err;
  std::string path = picked.out.substr(0, picked.out.find('\n'));
  std::string sectors = picked.out.substr(path.size() + 1);
  sectors.resize(sectors.find('\n'));

  TempDir work;
  std::string referenceOut = work.file("reference");
  mkdir(referenceOut.c_str(), 0755);
  ProcessResult whole = runner.run(runner.arguments(referenceOut));
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  Tree reference = readTree(referenceOut);

  std::string out = work.file("out");
  mkdir(out.c_str(), 0755);
  std::vector<std::string> arguments = runner.arguments(out);
  // Each read of the file's content takes a while. (Under Wine a signal is
  // counted on a thread of its own, a moment after it came.)
  ProcessResult run =
      runner.run(arguments, runner.slowReads(sectors, 300), [&](int pid, const std::string&) {
        for (int i = 0; i < 2000 && !fs::exists(out + "/" + path); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, SIGINT);
      });
  int64_t sector = interruptedAt(run.out);
  ASSERT_GE(sector, 0) << run.out.substr(run.out.size() > 500 ? run.out.size() - 500 : 0)
                       << run.err;
  EXPECT_EQ(
      lineOf(run.out, path), "\\" + [&] {
        std::string windows = path;
        for (char& c : windows) c = c == '/' ? '\\' : c;
        return windows;
      }() + " (interrupted, removed)");
  EXPECT_FALSE(fs::exists(out + "/" + path));
  checkInterrupted(run, out, reference, arguments, sector, true);

  std::vector<std::string> again = {"--from", std::to_string(sector)};
  again.insert(again.end(), arguments.begin(), arguments.end());
  ProcessResult rest = runner.run(again);
  EXPECT_EQ(rest.exitCode, 0) << rest.err;
  EXPECT_EQ(treeDifferences(reference, readTree(out), whole.out), "");
}

// The log read by `head -1`: the reader goes after one line, the next
// write of the log fails, and the run ends after its current file as for
// a signal; the message and the hint come on standard error.
TEST_P(Interruptions, LogReaderThatGoesEndsTheRunCleanly) {
  std::vector<AcceptanceVolume> volumes = acceptanceVolumes();
  const AcceptanceVolume& volume = volumeNamed(volumes, "c4096");
  Runner runner(GetParam(), volume);
  TempDir work;
  std::string referenceOut = work.file("reference");
  mkdir(referenceOut.c_str(), 0755);
  ProcessResult whole = runner.run(runner.arguments(referenceOut));
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  Tree reference = readTree(referenceOut);

  std::string out = work.file("out");
  mkdir(out.c_str(), 0755);
  std::vector<std::string> arguments = runner.arguments(out);
  std::string line;
  for (const std::string& word : runner.command(arguments)) line += "'" + word + "' ";
  std::string code = work.file("code");
  std::string first = work.file("first");
  // Reads that wait a moment keep the run going long after `head` is gone.
  ProcessResult piped = retryWineFailures(
      [&] {
        return runProgram(
            {"sh", "-c", "{ " + line + "; echo $? > '" + code + "'; } | head -1 > '" + first + "'"},
            runner.environment(runner.slowReads("0-4294967295", 1)));
      },
      {out}, "the log read by head -1");
  Bytes codeText = readFileBytes(code);
  EXPECT_EQ(std::string(codeText.begin(), codeText.end()), "2\n") << piped.err;
  Bytes firstLine = readFileBytes(first);
  EXPECT_EQ(std::count(firstLine.begin(), firstLine.end(), '\n'), 1);
  const std::string marker = "tazzle: interrupted at sector ";
  size_t at = piped.err.find(marker);
  ASSERT_NE(at, std::string::npos) << piped.err;
  int64_t sector = std::stoll(piped.err.substr(at + marker.size()));
  ProcessResult asRun{2, "", piped.err};
  checkInterrupted(asRun, out, reference, arguments, sector, false);

  std::vector<std::string> again = {"--from", std::to_string(sector)};
  again.insert(again.end(), arguments.begin(), arguments.end());
  ProcessResult rest = runner.run(again);
  EXPECT_EQ(rest.exitCode, 0) << rest.err;
  EXPECT_EQ(treeDifferences(reference, readTree(out), whole.out), "");
}

INSTANTIATE_TEST_SUITE_P(Builds, Interruptions, testing::Values(kLinux, kWindows),
                         [](const testing::TestParamInfo<Build>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
