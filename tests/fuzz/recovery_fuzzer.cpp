// The whole recovery of the records of a tiny volume on hostile bytes.
//
// The input's whole sectors are the drive: the MFT region of a volume that
// begins at sector 0, record n at sector 2n, clusters of eight sectors
// unless a partial sector at the input's end names another cluster size
// in its first byte. It is recovered twice into an output directory that
// is emptied after each: record by record, as the scan hands them over (the
// MFT's map taken from record 0 first, and a record that would stop the
// scan not ending the input, so that one full file hides nothing behind
// it), and then by the scan itself over the whole drive.
//
// What must hold: the recovery ends, the current directory never moves,
// nothing is created beside the output directory, and the output holds
// only directories and regular files. A file may not grow beyond 1 MiB
// (RLIMIT_FSIZE: a write or a hole beyond it fails with EFBIG, which gives
// up that file), so that no input costs the machine's disk.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntfs/mft_map.h"
#include "ntfs/sector_buffer.h"
#include "recover/live_clusters.h"
#include "recover/output_tree.h"
#include "recover/partition.h"
#include "recover/record_recovery.h"
#include "recover/scan.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr rlim_t kMaxFileBytes = 1 << 20;
constexpr uint8_t kDefaultClusterSectors = 8;
constexpr uint32_t kMaxDepth = 4096;

struct Workspace {
  std::string start;  // the current directory before the first input
  std::string base;   // holds `out` and nothing else
  std::string out;
  struct stat outInfo;
};

void removeBase();

const Workspace& workspace() {
  static Workspace space = [] {
    quietStandardOutput();
    struct rlimit limit = {kMaxFileBytes, kMaxFileBytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG instead
    Workspace made;
    char* start = getcwd(nullptr, 0);
    FUZZ_CHECK(start != nullptr);
    made.start = start;
    free(start);
    // TMPDIR when set, else a memory file system where there is one.
    const char* scratch = getenv("TMPDIR");
    if (scratch == nullptr || *scratch == 0) {
      scratch = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    }
    std::string pattern = std::string(scratch) + "/tazzle-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    made.base = pattern;
    made.out = made.base + "/out";
    FUZZ_CHECK(mkdir(made.out.c_str(), 0755) == 0);
    FUZZ_CHECK(stat(made.out.c_str(), &made.outInfo) == 0);
    atexit(removeBase);
    return made;
  }();
  return space;
}

void removeBase() {
  rmdir(workspace().out.c_str());
  rmdir(workspace().base.c_str());
}

bool sameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the current directory is still the one the fuzzer started in:
// the recovery reaches its tree through its own handles and never moves it.
bool atStart() {
  struct stat here;
  struct stat start;
  FUZZ_CHECK(stat(".", &here) == 0);
  FUZZ_CHECK(stat(workspace().start.c_str(), &start) == 0);
  return sameEntry(here, start);
}

// Checks and removes everything below the directory `directory`: only
// directories and regular files within the size bound.
void checkAndEmpty(int directory, uint32_t depth) {
  FUZZ_CHECK(depth < kMaxDepth);
  DIR* listing = fdopendir(dup(directory));
  FUZZ_CHECK(listing != nullptr);
  while (dirent* entry = readdir(listing)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    struct stat info;
    FUZZ_CHECK(fstatat(directory, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0);
    if (S_ISDIR(info.st_mode)) {
      int child = openat(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      FUZZ_CHECK(child >= 0);
      checkAndEmpty(child, depth + 1);
      close(child);
      FUZZ_CHECK(unlinkat(directory, entry->d_name, AT_REMOVEDIR) == 0);
    } else {
      FUZZ_CHECK(S_ISREG(info.st_mode));
      FUZZ_CHECK(static_cast<rlim_t>(info.st_size) <= kMaxFileBytes);
      FUZZ_CHECK(unlinkat(directory, entry->d_name, 0) == 0);
    }
  }
  closedir(listing);
}

// The base directory holds the output directory alone.
void checkNothingBeside() {
  DIR* listing = opendir(workspace().base.c_str());
  FUZZ_CHECK(listing != nullptr);
  while (dirent* entry = readdir(listing)) {
    FUZZ_CHECK(strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
               strcmp(entry->d_name, "out") == 0);
  }
  closedir(listing);
}

bool beginsWithFile(const uint8_t* sector) { return memcmp(sector, "FILE", 4) == 0; }

// Checks and empties the output after a recovery, and goes back to where
// the fuzzer keeps its files.
void endRecovery(const Workspace& space) {
  fflush(stdout);
  checkNothingBeside();
  int out = open(space.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(out >= 0);
  checkAndEmpty(out, 0);
  close(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > kMaxInput) {
    return 0;
  }
  const Workspace& space = workspace();
  uint32_t sectors = static_cast<uint32_t>(size / kSectorSize);
  size_t imageBytes = static_cast<size_t>(sectors) * kSectorSize;
  uint8_t clusterSectors = kDefaultClusterSectors;
  if (size > imageBytes && bytes[imageBytes] != 0) {
    clusterSectors = bytes[imageBytes];
  }
  HANDLE drive = openMemoryDrive(bytes, imageBytes);
  FUZZ_CHECK(drive != INVALID_HANDLE_VALUE);
  cacheDriveReads(drive);

  // Record by record, each in the same output tree.
  OutputDirectory* output = openOutputRoot(space.out.c_str());
  FUZZ_CHECK(output != nullptr);
  OutputTree* tree = createOutputTree(output);
  FUZZ_CHECK(tree != nullptr);
  Partition* partition = makePartition(0, sectors, 0, clusterSectors);
  loadMftMap(*partition, drive);
  for (uint32_t sector = 0; sector < sectors; ++sector) {
    if (!beginsWithFile(bytes + static_cast<size_t>(sector) * kSectorSize)) {
      continue;
    }
    int goOn = recoverRecord(*partition, sector, drive, *tree);
    FUZZ_CHECK(atStart());
    if (goOn == 0) {
      FUZZ_CHECK(GetLastError() != ERROR_SUCCESS);  // a stop always has its reason
    }
  }
  // The same records as deleted ones, against the live runs just recorded.
  OutputTree* deletedTree = createOutputTree(output);
  FUZZ_CHECK(deletedTree != nullptr);
  LiveClusters live{*partition, nullptr, drive};
  for (uint32_t sector = 0; sector < sectors; ++sector) {
    if (!beginsWithFile(bytes + static_cast<size_t>(sector) * kSectorSize)) {
      continue;
    }
    int goOn = recoverDeletedRecord(*partition, sector, drive, live, *deletedTree);
    FUZZ_CHECK(atStart());
    if (goOn == 0) {
      FUZZ_CHECK(GetLastError() != ERROR_SUCCESS);
    }
  }
  destroyOutputTree(deletedTree);
  destroyOutputTree(tree);
  destroyPartition(partition);
  endRecovery(space);

  // The scan itself, with its skipped ranges and its reads in place, and
  // its pass over the deleted records after the live ones.
  partition = makePartition(0, sectors, 0, clusterSectors);
  partition->recoverDeleted = true;
  if (scanPartition(*partition, drive, output) == 0) {
    FUZZ_CHECK(GetLastError() != ERROR_SUCCESS);
  }
  FUZZ_CHECK(atStart());
  destroyPartition(partition);
  closeOutputDirectory(output);
  endRecovery(space);

  CloseHandle(drive);
  cacheDriveReads(nullptr);
  return 0;
}
