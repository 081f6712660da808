// Shared pieces of the robustness tests: real ntfs-3g volumes, small
// output file systems, a look at what a run left behind, and runs of the
// built tazzle under a time limit or with failing reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

// A volume written by mkntfs and ntfs-3g in an image file of its own (no
// partition table: the volume starts at sector 0).
struct RealVolume {
  std::string image;
  uint64_t totalSectors = 0;    // sectors of the image
  uint32_t clusterSectors = 0;  // from the boot sector
  uint64_t mftSector = 0;       // sector of record 0
  uint64_t mftRecords = 0;      // records in the MFT's first extent

  // The arguments of a recovery of the whole volume into `outputDirectory`.
  std::vector<std::string> arguments(const std::string& outputDirectory) const;
};

// Makes a volume of `megabytes` MiB with 4096-byte clusters in `path` and
// writes a small tree through an ntfs-3g mount: nested directories,
// resident, non-resident, sparse and fragmented files, hard links. Fails
// the test when a tool is missing or a step fails.
RealVolume makeRealVolume(const std::string& path, uint32_t megabytes);

// A tmpfs mounted on an existing directory for the life of the object
// (root only: the test fails when the mount does).
class TmpfsMount {
 public:
  TmpfsMount(const std::string& path, const std::string& size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  // Makes the mounted file system read-only; false when that fails.
  bool remountReadOnly();

 private:
  std::string path_;
  bool mounted_ = false;
};

// Removes everything below `directory`, leaving it empty.
void emptyDirectory(const std::string& directory);

// The bytes of a file, read in large pieces (for images of many MiB).
Bytes readImage(const std::string& path);

// The names in one directory, sorted, without "." and "..".
std::vector<std::string> directoryEntries(const std::string& directory);

// What a run left below a directory.
struct TreeSurvey {
  uint64_t entries = 0;
  uint64_t largestAllocated = 0;  // bytes of disk the largest file takes
  std::string largestPath;
  std::vector<std::string> strangeEntries;  // neither a directory nor a regular file
};
TreeSurvey surveyTree(const std::string& root);

// The environment that makes reads of the listed sectors fail in a run of
// the built tazzle (tests/robustness/fail_pread.c through LD_PRELOAD), with
// TAZZLE_DRIVES naming `drives`.
std::map<std::string, std::string> failingReadsEnvironment(const std::string& sectors,
                                                           const std::string& drives);

// Runs shell `command`; fails the test with its output when it does not
// exit with 0.
void mustRun(const std::string& command);
