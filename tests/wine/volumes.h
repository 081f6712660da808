// Real NTFS volumes and partitioned disks for the Wine tests: volumes made
// by mkntfs and filled through an ntfs-3g mount, partition tables written
// by sfdisk, and the trees the tests compare (the source written through
// ntfs-3g and what each build recovered).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "tests/support/fixtures.h"

// The numbers of a recovery run for one NTFS volume, as its boot sector
// gives them.
struct VolumeLayout {
  uint64_t firstSector = 0;  // where the volume begins on the disk
  uint64_t sectors = 0;      // sectors of the volume
  uint32_t clusterSectors = 0;
  uint64_t mftOffset = 0;  // sectors from the volume's start to the MFT
};

// One entry of a directory tree, as the tests compare it.
struct TreeEntry {
  bool directory = false;
  std::string content;       // a file's bytes
  int64_t mtimeSeconds = 0;  // a file's last write
  long mtimeNanoseconds = 0;
  bool writable = true;     // a file with any write bit
  uint32_t attributes = 0;  // Windows attribute bits, as far as the tree keeps them
};

typedef std::map<std::string, TreeEntry> Tree;

// Where a tree keeps the Windows attribute bits: the ntfs-3g view of a
// volume (the system.ntfs_attrib_be attribute, every bit), or a recovered
// tree on Linux (user.DOSATTRIB as Wine and Samba write it, plus the
// read-only bit of the file mode).
enum class AttributeSource { Ntfs3g, DosAttrib };

// Every entry below `root` by its relative path ("docs/a.txt"), with
// the top-level entries named "$..." (the volume's own files) left out
// when `withoutSystemFiles`.
Tree readTree(const std::string& root, AttributeSource source, bool withoutSystemFiles);

// Differences of two trees, one line each, compared on `attributeMask`
// of the attribute bits, and on the last-write time of every file but the
// `unstamped` ones; empty when they agree.
std::string treeDifferences(const Tree& expected, const Tree& actual, uint32_t attributeMask,
                            const std::set<std::string>& unstamped = {});

// An ntfs-3g mount of a volume file (with the ntfs-3g options `options`,
// "windows_names" say, when not empty), ended (with every write on the
// volume) when the object goes.
class NtfsMount {
 public:
  NtfsMount(const std::string& volume, const std::string& mountPoint,
            const std::string& options = "");
  ~NtfsMount();
  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;
  bool mounted() const { return mounted_; }
  // Unmounts and waits until ntfs-3g has written everything and exited.
  void unmount();

 private:
  std::string mountPoint_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

// Makes `path` an NTFS volume of `sectors` sectors with mkntfs, recording
// `firstSector` as its place on the disk, then (unless `fill` is null)
// runs the shell commands `fill` in its root through an ntfs-3g mount.
// Returns the layout read back from its boot sector and, in `source` when
// given, the tree as ntfs-3g showed it. Fails the test when a tool fails.
VolumeLayout makeNtfsVolume(const std::string& path, uint64_t sectors, uint64_t firstSector,
                            uint32_t clusterBytes, const char* fill, Tree* source);

// Writes a partition table with sfdisk (its script format, "label: dos"
// first) into the image file `image`.
void writePartitionTable(const std::string& image, const std::string& script);

// Copies the volume file into the image from `firstSector` on.
void placeVolume(const std::string& image, uint64_t firstSector, const std::string& volume);

// A small tmpfs mounted at `path` (created) with the mount options
// `options` ("ro,size=64k"), unmounted when the object goes.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& path, const std::string& options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

 private:
  std::string path_;
  bool mounted_ = false;
};
