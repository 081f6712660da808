/*
 * Supplies the tests with scratch directories, image files and a way to run programs and collect
 * their output. runTazzle builds the command and the drive list, and passes through runProgram to
 * runProgramMeanwhile, which does the fork, the redirection and the wait. Output goes through
 * files in a TempDir that lasts until both have been read back.
 */
#include "tests/support/fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/tazzle-test-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer that ends
  // in a zero.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (mkdtemp(name.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = name.data();
}

TempDir::~TempDir() {
  std::error_code error;
  // Read-only files and directories come back writable so they can go.
  for (auto it = fs::recursive_directory_iterator(path_, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // The iterator enters a directory only on the next increment, so the new mode is in place
    // before the directory is read.
    chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path_, error);
}

// A file that cannot be opened gives no bytes, the same as an empty file.
Bytes readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

DiskImage::DiskImage(const std::string& path, uint64_t sizeInBytes) : path_(path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  // ftruncate sets the size without writing data, so the image reads as zeros and a large drive
  // takes little real space.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(sizeInBytes)) != 0) {
    throw std::runtime_error("cannot create image " + path);
  }
  close(fd);
}

void DiskImage::writeAt(uint64_t offset, const Bytes& bytes) const {
  int fd = open(path_.c_str(), O_WRONLY);
  if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
                    static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot write image " + path_);
  }
  close(fd);
}

// Returns fewer bytes than asked for at the end of the image: 512 bytes from 256 before the end
// give 256. A failed open or read gives none.
Bytes DiskImage::readAt(uint64_t offset, uint32_t length) const {
  Bytes bytes(length);
  int fd = open(path_.c_str(), O_RDONLY);
  ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  if (fd >= 0) {
    close(fd);
  }
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

namespace {

std::string readAll(int fd) {
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

}  // namespace

ProcessResult runProgram(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment,
                         const std::string& directory) {
  return runProgramMeanwhile(arguments, environment, directory, [](int, const std::string&) {});
}

// Runs `meanwhile` in the parent between the start of the child and the wait for it. The callback
// gets the child's process id and the path of its stdout, a file that may not exist yet at that
// moment. It must not reap the child, since the exit status is collected here afterwards.
ProcessResult runProgramMeanwhile(const std::vector<std::string>& arguments,
                                  const std::map<std::string, std::string>& environment,
                                  const std::string& directory,
                                  const std::function<void(int, const std::string&)>& meanwhile) {
  TempDir scratch;
  std::string outPath = scratch.file("stdout");
  std::string errPath = scratch.file("stderr");
  pid_t child = fork();
  if (child == 0) {
    // Files rather than pipes: the child cannot stall on a full pipe while the parent is busy in
    // `meanwhile`, and the output can be read as it grows.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [name, value] : environment) {
      // An empty value removes the variable. The changes are made after the fork, so the test's
      // own environment stays as it was.
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    if (!directory.empty() && chdir(directory.c_str()) != 0) {
      _exit(126);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails; 127 is also the shell's code for a command not found. _exit
    // skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  meanwhile(static_cast<int>(child), outPath);
  ProcessResult result;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal is reported as the shell does it: SIGKILL, signal 9, gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  int out = open(outPath.c_str(), O_RDONLY);
  int err = open(errPath.c_str(), O_RDONLY);
  result.out = readAll(out);
  result.err = readAll(err);
  close(out);
  close(err);
  return result;
}

ProcessResult runTazzle(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& drives, const std::string& directory) {
  std::vector<std::string> command = {tazzleBinary()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string list;
  for (size_t i = 0; i < drives.size(); ++i) {
    list += (i == 0 ? "" : ":") + drives[i];
  }
  // No drives: a list naming one path that does not exist, so no real disk
  // of the machine is ever opened by a test.
  if (drives.empty()) {
    // The list must not stay empty, because an empty value would make the child unset
    // TAZZLE_DRIVES.
    list = "/nonexistent/tazzle-no-drive";
  }
  return runProgram(command, {{"TAZZLE_DRIVES", list}}, directory);
}

std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::string relative = fs::relative(it->path(), root).string();
    // is_directory follows links, so the second test keeps a link to a directory from getting the
    // slash that marks real ones. A tree may give "docs/" and "docs/a.txt".
    entries.push_back(it->is_directory() && !it->is_symlink() ? relative + "/" : relative);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string tazzleBinary() { return TAZZLE_BINARY; }

std::string sourceDir() { return TAZZLE_SOURCE_DIR; }

// The assertion ends this function and not its caller, so the test is marked as failed but the
// caller's next statement still runs.
void requireTool(const std::string& name) {
  ProcessResult found = runProgram({"sh", "-c", "command -v " + name});
  ASSERT_EQ(found.exitCode, 0) << "the test needs " << name
                               << "; install it (the README's test command does)";
}
