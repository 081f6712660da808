/*
 * Prepares what a robustness test runs against and inspects what the run leaves behind.
 * makeRealVolume formats, mounts and fills an image through shell commands, then reads the
 * unmounted image back to work out the numbers that RealVolume::arguments passes on.
 * emptyDirectory and surveyTree share walkTree and differ in the visitor they hand it. Outside
 * programs are started through runProgram, whose exit code decides whether a step counts as done.
 */
#include "tests/robustness/robustness_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ntfs/attribute.h"
#include "ntfs/byte_view.h"
#include "ntfs/mft_record.h"
#include "ntfs/run_list.h"
#include "ntfs/shared_block.h"

namespace {

// The tree written on every real volume: directories several levels deep,
// a resident, a non-resident, a sparse and a fragmented file, an empty one,
// a named stream and hard links.
const char* const kTreeCommands[] = {
    "mkdir -p docs/deep/er/still/deeper",
    "printf 'resident content' > docs/small.txt",
    "head -c 20000 /dev/urandom > docs/deep/er/big.bin",
    "truncate -s 1M sparse.bin && printf tail >> sparse.bin",
    "for i in 1 2 3 4 5 6; do head -c 4096 /dev/urandom >> frag.bin; sync;"
    " head -c 4096 /dev/urandom >> docs/frag2.bin; sync; done",
    "printf 'deep' > docs/deep/er/still/deeper/leaf.txt",
    "setfattr -n user.stream -v 'a named stream' docs/small.txt",
    "printf 'linked' > many.txt && for i in 1 2 3 4; do ln many.txt \"link-$i-$(printf '%0150d' "
    "$i)\"; done",
    ": > empty",
    "for i in 1 2 3 4 5 6 7 8 9 10; do printf \"file $i\" > docs/deep/f$i.txt; done",
};

// Walks the tree below the open directory `directory`, calling `visit` for
// every entry with its parent's descriptor; directories are walked before
// they are visited. Works by descriptors, so depth is no limit.
template <typename Visit>
void walkTree(int directory, const std::string& path, Visit& visit) {
  // closedir also closes the descriptor behind the listing, so the listing gets a duplicate and
  // `directory` stays usable for fstatat and openat. Both share one read position, so a descriptor
  // serves for one walk unless it is rewound.
  DIR* listing = fdopendir(dup(directory));
  if (listing == nullptr) {
    return;
  }
  // The names are gathered before the first visit because a visitor may delete entries, which must
  // not disturb a listing in progress.
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(listing);
  for (const std::string& name : names) {
    struct stat info;
    // Links are not followed: a link to a directory is visited as a link and not entered, which
    // keeps the walk inside the tree. An entry that has vanished since the listing is skipped.
    if (fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      int child = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child >= 0) {
        walkTree(child, path + "/" + name, visit);
        close(child);
      }
    }
    visit(directory, path + "/" + name, name, info);
  }
}

}  // namespace

// The volume starts at sector 0, so mftSector serves unchanged as the offset from the start of the
// partition.
std::vector<std::string> RealVolume::arguments(const std::string& outputDirectory) const {
  return {"0",
          "0",
          std::to_string(totalSectors),
          std::to_string(clusterSectors),
          std::to_string(mftSector),
          outputDirectory};
}

// ASSERT_EQ returns from this function only, and needs it to be void; a caller goes on to its next
// step after a failure.
void mustRun(const std::string& command) {
  ProcessResult result = runProgram({"sh", "-c", command});
  ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.out << result.err;
}

RealVolume makeRealVolume(const std::string& path, uint32_t megabytes) {
  RealVolume volume;
  requireTool("mkntfs");
  requireTool("ntfs-3g");
  requireTool("setfattr");
  volume.image = path;
  std::string mount = path + ".mnt";
  mkdir(mount.c_str(), 0755);
  mustRun("truncate -s " + std::to_string(megabytes) + "M " + path + " && mkntfs -F -q -c 4096 " +
          path + " >/dev/null 2>&1");
  mustRun("ntfs-3g " + path + " " + mount);
  for (const char* command : kTreeCommands) {
    mustRun("cd " + mount + " && " + command);
  }
  // The image is read only after the unmount, so that it holds everything written through the
  // mount.
  mustRun("umount " + mount);
  rmdir(mount.c_str());

  Bytes bytes = readImage(path);
  ByteView boot{bytes.data(), static_cast<uint32_t>(bytes.size() < 512 ? bytes.size() : 512)};
  volume.totalSectors = bytes.size() / 512;
  volume.clusterSectors = boot.le8(0x0D);
  // The boot sector gives the MFT's place in clusters: cluster 4 with 8 sectors to a cluster is
  // sector 32.
  volume.mftSector = boot.le64(0x30) * volume.clusterSectors;
  // The records of the MFT's first extent, from record 0's $DATA.
  if (volume.mftSector * 512 + 1024 > bytes.size()) {
    ADD_FAILURE() << "no MFT at sector " << volume.mftSector;
    return volume;
  }
  uint8_t* record = blockAlloc(1024);
  memcpy(record, bytes.data() + volume.mftSector * 512, 1024);
  if (applyFixups(record, 1024)) {
    ByteView view{record, 1024};
    uint32_t data = findInRecord(view, kAttributeData);
    if (data != 0) {
      AttributeCursor cursor(record, 1024, data);
      std::unique_ptr<RunReader> runs = createRunReader(cursor);
      uint64_t inData = view.le64(data + kDataSizeOffset) / 1024;
      uint64_t inExtent =
          runs && runs->firstRun() ? runs->runLength * volume.clusterSectors * 512 / 1024 : 0;
      // The smaller count holds. A first run of 64 clusters of 8 sectors has room for 64 * 8 * 512
      // / 1024 = 256 records, but if $DATA is 102400 bytes long only 100 of them are in use.
      volume.mftRecords = inData < inExtent ? inData : inExtent;
    }
  }
  // The cursor and the run reader were built over this block; their scope has ended before it is
  // released.
  blockRelease(record);
  // The count is still 0 here when the fixups fail or record 0 shows no $DATA or no first run, so
  // those cases fail the test at this point too.
  EXPECT_GT(volume.mftRecords, 64u) << "record 0 of " << path << " gives no MFT extent";
  return volume;
}

TmpfsMount::TmpfsMount(const std::string& path, const std::string& size) : path_(path) {
  ProcessResult result =
      runProgram({"mount", "-t", "tmpfs", "-o", "size=" + size, "tazzle-test", path});
  mounted_ = result.exitCode == 0;
  EXPECT_TRUE(mounted_) << "mounting a tmpfs needs root: " << result.out << result.err;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) {
    // A lazy unmount detaches the file system even while something still has a file open on it.
    runProgram({"umount", "-l", path_});
  }
}

bool TmpfsMount::remountReadOnly() {
  return mounted_ && runProgram({"mount", "-o", "remount,ro", path_}).exitCode == 0;
}

void emptyDirectory(const std::string& directory) {
  int root = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    return;
  }
  auto remove = [](int parent, const std::string&, const std::string& name,
                   const struct stat& info) {
    if (S_ISDIR(info.st_mode)) {
      fchmodat(parent, name.c_str(), 0755, 0);
    }
    // AT_REMOVEDIR accepts only an empty directory, which relies on walkTree visiting a directory
    // after its contents.
    unlinkat(parent, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0);
  };
  walkTree(root, "", remove);
  close(root);
}

Bytes readImage(const std::string& path) {
  Bytes bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    if (fd >= 0) close(fd);
    return bytes;
  }
  bytes.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  // One pread may return less than was asked for, so the loop goes on from `done` until the file
  // is complete or a read gives nothing. The buffer is then cut to what arrived.
  while (done < bytes.size()) {
    ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got <= 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  close(fd);
  return bytes;
}

// A directory that cannot be opened gives an empty list, just as an empty one does.
std::vector<std::string> directoryEntries(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(directory.c_str())) {
    while (dirent* entry = readdir(listing)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        names.push_back(entry->d_name);
      }
    }
    closedir(listing);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TreeSurvey surveyTree(const std::string& root) {
  TreeSurvey survey;
  int top = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    return survey;
  }
  auto look = [&survey](int, const std::string& path, const std::string&, const struct stat& info) {
    ++survey.entries;
    if (S_ISREG(info.st_mode)) {
      // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are
      // 4096 bytes. Holes in a sparse file are not counted, unlike in st_size.
      uint64_t allocated = static_cast<uint64_t>(info.st_blocks) * 512;
      if (allocated > survey.largestAllocated) {
        survey.largestAllocated = allocated;
        survey.largestPath = path;
      }
    } else if (!S_ISDIR(info.st_mode)) {
      survey.strangeEntries.push_back(path);
    }
  };
  walkTree(top, "", look);
  close(top);
  return survey;
}

std::map<std::string, std::string> failingReadsEnvironment(const std::string& sectors,
                                                           const std::string& drives) {
  // A sanitizer build wants its runtime first among the libraries; the shim
  // replaces nothing that runtime looks at.
  const char* sanitizer = getenv("ASAN_OPTIONS");
  // Options are separated by colons and the caller's own are kept in front: "detect_leaks=0"
  // becomes "detect_leaks=0:verify_asan_link_order=0".
  std::string options = sanitizer != nullptr && *sanitizer != 0 ? std::string(sanitizer) + ":" : "";
  return {{"LD_PRELOAD", TAZZLE_FAIL_PREAD},
          {"TAZZLE_FAIL_SECTORS", sectors},
          {"TAZZLE_DRIVES", drives},
          {"ASAN_OPTIONS", options + "verify_asan_link_order=0"}};
}
