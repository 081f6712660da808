// Test fixtures: little-endian stores into bytes, scratch directories,
// image files written sector by sector, and runs of the built tazzle binary.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

typedef std::vector<uint8_t> Bytes;

// Stores the `width` low bytes of `value` at `offset`, least significant
// first. A store that reaches past the bytes throws std::out_of_range: a
// fixture that writes outside its bytes fails loudly.
inline void putLe(Bytes& bytes, size_t offset, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
  }
}
inline void putLe16(Bytes& bytes, size_t offset, uint16_t value) { putLe(bytes, offset, value, 2); }
inline void putLe32(Bytes& bytes, size_t offset, uint32_t value) { putLe(bytes, offset, value, 4); }
inline void putLe64(Bytes& bytes, size_t offset, uint64_t value) { putLe(bytes, offset, value, 8); }

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const Bytes& bytes);

// An image file written in place: bytes at any offset, the rest zeros.
class DiskImage {
 public:
  DiskImage(const std::string& path, uint64_t sizeInBytes);
  const std::string& path() const { return path_; }
  void writeAt(uint64_t offset, const Bytes& bytes) const;
  void writeSector(uint64_t sector, const Bytes& bytes) const { writeAt(sector * 512, bytes); }
  Bytes readAt(uint64_t offset, uint32_t length) const;

 private:
  std::string path_;
};

struct ProcessResult {
  int exitCode = -1;  // the exit code, or 128 + the signal that ended it
  std::string out;    // everything written to standard output
  std::string err;    // everything written to standard error
};

// Runs `arguments` (the program first) with `environment` added to the
// test's own environment (an empty value removes the variable) in
// directory `directory` (the current one when empty).
ProcessResult runProgram(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment = {},
                         const std::string& directory = "");

// As runProgram, calling `meanwhile` with the child's process id and the
// path of the file that takes its standard output while it runs (to
// signal it, say); the child is waited for once `meanwhile` returns.
ProcessResult runProgramMeanwhile(const std::vector<std::string>& arguments,
                                  const std::map<std::string, std::string>& environment,
                                  const std::string& directory,
                                  const std::function<void(int, const std::string&)>& meanwhile);

// Runs the built tazzle with the given arguments, the drives named by
// TAZZLE_DRIVES set to `drives`, in `directory`.
ProcessResult runTazzle(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& drives, const std::string& directory = "");

// A file system tree as a sorted list of "relative/path" entries, with a
// trailing "/" for directories; paths below `root`.
std::vector<std::string> listTree(const std::string& root);

// Path of the built binary and of the source tree.
std::string tazzleBinary();
std::string sourceDir();

// Fails the current test (not skips) when a tool the test needs is missing.
void requireTool(const std::string& name);
