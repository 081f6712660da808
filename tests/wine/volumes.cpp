/*
 * Makes NTFS volumes and disk images with outside tools and compares the file trees read from
 * them. A volume is formatted, filled through a mount that lasts only for the filling, and read
 * for its layout once that mount has ended; it can then be copied into a partitioned image. Trees
 * from a mount and from a recovered directory are brought into one form, so that they can be
 * compared entry by entry. Trouble with a tool is reported as a test failure and mostly does not
 * stop the caller.
 */
#include "tests/wine/volumes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kReadOnly = 0x01;
constexpr uint32_t kAttributeBits =
    0x01 | 0x02 | 0x04 | 0x20;  // read-only, hidden, system, archive

// How long a mount or an unmount may take before the test gives up on it.
constexpr auto kMountPatience = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(20);

// Empty when the attribute is missing, and also when it is longer than 64 bytes, as lgetxattr then
// fails. A symbolic link is asked itself, not its target.
std::string attributeValue(const std::string& path, const char* name) {
  char value[64];
  ssize_t length = lgetxattr(path.c_str(), name, value, sizeof value);
  return length > 0 ? std::string(value, static_cast<size_t>(length)) : std::string();
}

uint32_t attributesOf(const std::string& path, const struct stat& info, AttributeSource source) {
  if (source == AttributeSource::Ntfs3g) {
    std::string bytes = attributeValue(path, "system.ntfs_attrib_be");
    uint32_t value = 0;
    // The attribute is big-endian, so shifting the bytes in one by one gives the value on any
    // host: 00 00 00 21 becomes 0x21. A missing attribute gives 0.
    for (unsigned char byte : bytes) {
      value = value << 8 | byte;
    }
    return value & kAttributeBits;
  }
  // "0x22" as Wine and Samba write it.
  uint32_t value =
      static_cast<uint32_t>(strtoul(attributeValue(path, "user.DOSATTRIB").c_str(), nullptr, 16));
  // A regular file without any write bit counts as read-only even if the attribute does not say
  // so. The mode of a directory is not looked at.
  if (S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0) {
    value |= kReadOnly;
  }
  return value & kAttributeBits;
}

// A mount point lies on another device than its parent directory. A path that cannot be examined
// counts as not mounted.
bool mountedAt(const std::string& path) {
  struct stat inner;
  struct stat outer;
  return stat(path.c_str(), &inner) == 0 && stat((path + "/..").c_str(), &outer) == 0 &&
         inner.st_dev != outer.st_dev;
}

std::string describe(const TreeEntry& entry) {
  std::ostringstream text;
  if (entry.directory) {
    text << "directory";
  } else {
    text << "file of " << entry.content.size() << " bytes, mtime " << entry.mtimeSeconds << "."
         << entry.mtimeNanoseconds << (entry.writable ? "" : ", not writable");
  }
  // std::hex stays set on the stream, so the decimal numbers have to come before it.
  text << ", attributes 0x" << std::hex << entry.attributes;
  return text.str();
}

}  // namespace

Tree readTree(const std::string& root, AttributeSource source, bool withoutSystemFiles) {
  Tree tree;
  std::error_code error;
  // With the error code the walk does not throw: a failure ends the loop and is reported after it,
  // with the entries read so far returned.
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::string relative = fs::relative(it->path(), root).string();
    // The relative path begins with the top-level name, so "$Extend/x" is left out and "docs/$x"
    // stays.
    if (withoutSystemFiles && relative[0] == '$') {
      if (it->is_directory()) {
        // Without this the walk would still open the directory, only to skip each entry by the
        // same '$'.
        it.disable_recursion_pending();
      }
      continue;
    }
    std::string path = it->path().string();
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
      ADD_FAILURE() << "cannot stat " << path;
      continue;
    }
    TreeEntry entry;
    entry.directory = S_ISDIR(info.st_mode);
    entry.attributes = attributesOf(path, info, source);
    // A directory keeps the default time and write flag; treeDifferences does not compare them.
    if (!entry.directory) {
      Bytes bytes = readFileBytes(path);
      entry.content.assign(bytes.begin(), bytes.end());
      entry.mtimeSeconds = info.st_mtim.tv_sec;
      entry.mtimeNanoseconds = info.st_mtim.tv_nsec;
      // ntfs-3g shows every file writable; the volume's read-only bit says.
      entry.writable = source == AttributeSource::Ntfs3g ? (entry.attributes & kReadOnly) == 0
                                                         : (info.st_mode & 0222) != 0;
    }
    tree[relative] = entry;
  }
  EXPECT_FALSE(error) << "cannot read the tree at " << root << ": " << error.message();
  return tree;
}

std::string treeDifferences(const Tree& expected, const Tree& actual, uint32_t attributeMask,
                            const std::set<std::string>& unstamped) {
  std::string differences;
  for (const auto& [path, entry] : expected) {
    auto found = actual.find(path);
    if (found == actual.end()) {
      differences += "missing: " + path + " (" + describe(entry) + ")\n";
      continue;
    }
    // Copies, so that the masking and the time below leave the caller's trees alone. describe()
    // prints these copies, so a masked bit does not show in the message either.
    TreeEntry want = entry;
    TreeEntry got = found->second;
    want.attributes &= attributeMask;
    got.attributes &= attributeMask;
    // Taking over the expected time makes the two times equal, while content, attributes and write
    // flag still count.
    if (unstamped.count(path) != 0) {
      got.mtimeSeconds = want.mtimeSeconds;
      got.mtimeNanoseconds = want.mtimeNanoseconds;
    }
    // The write flag is compared whatever the mask, so a read-only difference in a file shows even
    // when bit 0x01 is masked out.
    bool same = want.directory == got.directory && want.attributes == got.attributes &&
                (want.directory ||
                 (want.content == got.content && want.mtimeSeconds == got.mtimeSeconds &&
                  want.mtimeNanoseconds == got.mtimeNanoseconds && want.writable == got.writable));
    if (!same) {
      differences += "differs: " + path + ": expected " + describe(want) + ", got " +
                     describe(got) + (want.content != got.content ? " (other content)" : "") + "\n";
    }
  }
  // The first pass cannot see paths that exist in the actual tree alone.
  for (const auto& [path, entry] : actual) {
    if (expected.count(path) == 0) {
      differences += "unexpected: " + path + " (" + describe(entry) + ")\n";
    }
  }
  return differences;
}

NtfsMount::NtfsMount(const std::string& volume, const std::string& mountPoint,
                     const std::string& options)
    : mountPoint_(mountPoint) {
  requireTool("ntfs-3g");
  fs::create_directories(mountPoint);
  // In the foreground, so that the end of the process tells when the
  // volume is written: umount returns before ntfs-3g has flushed it.
  daemon_ = fork();
  if (daemon_ == 0) {
    int quiet = open("/dev/null", O_RDWR);
    dup2(quiet, 0);
    dup2(quiet, 1);
    dup2(quiet, 2);
    std::string all = options.empty() ? "no_detach" : "no_detach," + options;
    execlp("ntfs-3g", "ntfs-3g", "-o", all.c_str(), volume.c_str(), mountPoint.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when execlp fails. _exit ends the child without running the exit handlers or
    // flushing the buffers it copied from the test process.
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + kMountPatience;
  while (!mountedAt(mountPoint) && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // ntfs-3g ended before the mount appeared. It is reaped here, and -1 keeps unmount() from
    // waiting for it again.
    if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
      daemon_ = -1;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  mounted_ = mountedAt(mountPoint);
  EXPECT_TRUE(mounted_) << "ntfs-3g did not mount " << volume;
}

NtfsMount::~NtfsMount() { unmount(); }

// May be called before the destructor does so: the cleared mounted_ and daemon_ turn a second call
// into nothing. A process that never got as far as mounting is waited for too.
void NtfsMount::unmount() {
  if (mounted_) {
    ProcessResult done = runProgram({"umount", mountPoint_});
    EXPECT_EQ(done.exitCode, 0) << "umount " << mountPoint_ << ": " << done.err;
    mounted_ = false;
  }
  if (daemon_ <= 0) {
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + kMountPatience;
  int status = 0;
  while (waitpid(daemon_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "ntfs-3g did not end after the unmount";
      kill(daemon_, SIGKILL);
      // Blocks until the killed process is reaped, so that none is left behind as a zombie.
      waitpid(daemon_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  daemon_ = -1;
}

VolumeLayout makeNtfsVolume(const std::string& path, uint64_t sectors, uint64_t firstSector,
                            uint32_t clusterBytes, const char* fill, Tree* source) {
  VolumeLayout layout;
  requireTool("mkntfs");
  DiskImage volume(path, sectors * 512);
  // -F makes mkntfs accept a plain file. Such a file has no partition start or disk geometry to
  // ask for, so -p, -H and -S give them.
  ProcessResult made =
      runProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", std::to_string(clusterBytes), "-p",
                  std::to_string(firstSector), "-H", "255", "-S", "63", path});
  EXPECT_EQ(made.exitCode, 0) << "mkntfs: " << made.err;
  if (fill != nullptr) {
    // The mount ends with this block, and its destructor waits for ntfs-3g to exit, so the boot
    // sector below is read from a finished volume.
    NtfsMount mount(path, path + ".mnt");
    if (!mount.mounted()) {
      return layout;
    }
    // -e stops at the first command that fails, so a half-filled volume is reported.
    ProcessResult filled = runProgram({"sh", "-ec", fill}, {}, path + ".mnt");
    EXPECT_EQ(filled.exitCode, 0) << "filling the volume: " << filled.err;
    if (source != nullptr) {
      *source = readTree(path + ".mnt", AttributeSource::Ntfs3g, true);
    }
  }
  Bytes boot = volume.readAt(0, 512);
  if (boot.size() < 512) {
    ADD_FAILURE() << "no boot sector in " << path;
    return layout;
  }
  // Little-endian: starts at the highest byte and shifts down to the one at `offset`.
  auto le = [&](size_t offset, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
      value = value << 8 | boot[offset + i];
    }
    return value;
  };
  layout.firstSector = firstSector;
  layout.sectors = sectors;
  layout.clusterSectors = static_cast<uint32_t>(boot[0x0D]);
  // The boot sector gives the MFT's place in clusters; cluster 4 with 8 sectors each gives sector
  // 32.
  layout.mftOffset = le(0x30, 8) * layout.clusterSectors;
  return layout;
}

void writePartitionTable(const std::string& image, const std::string& script) {
  requireTool("sfdisk");
  std::string scriptPath = image + ".sfdisk";
  writeFileBytes(scriptPath, Bytes(script.begin(), script.end()));
  // The shell is there for the redirection. The paths go in as $0 and $1, not as part of the
  // command text, so blanks in them do no harm.
  ProcessResult written = runProgram(
      {"sh", "-c", "sfdisk -q --no-reread --no-tell-kernel \"$0\" < \"$1\"", image, scriptPath});
  EXPECT_EQ(written.exitCode, 0) << "sfdisk: " << written.err;
}

void placeVolume(const std::string& image, uint64_t firstSector, const std::string& volume) {
  int in = open(volume.c_str(), O_RDONLY);
  // Neither created nor truncated: the image must exist, and what lies outside the copied range,
  // such as the partition table, stays.
  int out = open(image.c_str(), O_WRONLY);
  ASSERT_GE(in, 0) << volume;
  ASSERT_GE(out, 0) << image;
  char chunk[65536];
  // Sectors to bytes: first sector 2048 gives offset 1048576.
  off_t offset = static_cast<off_t>(firstSector * 512);
  for (;;) {
    ssize_t got = read(in, chunk, sizeof chunk);
    if (got <= 0) {
      break;
    }
    ASSERT_EQ(pwrite(out, chunk, static_cast<size_t>(got), offset), got);
    offset += got;
  }
  close(in);
  close(out);
}

TmpfsMount::TmpfsMount(const std::string& path, const std::string& options) : path_(path) {
  fs::create_directories(path);
  ProcessResult done = runProgram({"mount", "-t", "tmpfs", "-o", options, "tmpfs", path});
  mounted_ = done.exitCode == 0;
  EXPECT_TRUE(mounted_) << "mount -t tmpfs -o " << options << " " << path << ": " << done.err;
}

TmpfsMount::~TmpfsMount() {
  // After a failed mount there is nothing of its own to unmount at this path.
  if (mounted_) {
    runProgram({"umount", path_});
  }
}
