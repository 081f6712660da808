// A real NTFS volume with links and directory times, written by ntfs-3g:
// the Interix symbolic links its `ln -s` makes, symbolic links and a
// junction as Windows stores them (reparse data set through ntfs-3g's
// system.ntfs_reparse_data), a cloud-files placeholder, and directories
// whose times are set last, deepest first, among them nested ones and one
// made first whose entries are written after everything else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SourceLink {
  std::string path;    // from the volume's root
  std::string kind;    // "symbolic link" or "junction"
  std::string target;  // the target as a POSIX link holds it
  std::string stored;  // the target as the text file holds it (UTF-8)
  bool directory;      // the link is a directory on NTFS
};

struct SourceDirectory {
  std::string path;
  int64_t accessNs;  // since 1970, to the 100 ns NTFS keeps
  int64_t writeNs;
};

struct LinkVolume {
  std::vector<SourceLink> links;
  std::vector<SourceDirectory> directories;
  std::string placeholder;  // the cloud-files placeholder's path
  std::string notLink;      // a file that begins as an Interix link, without the system bit
};

// The content of the file `notLink`.
std::vector<uint8_t> interixLookalike();

// Makes the 16 MiB volume in `image` (mkntfs, 4096-byte clusters, the
// volume from sector 0) through a mount at `mount`. Fails the current test
// when a tool is missing or a step fails.
LinkVolume makeLinkVolume(const std::string& image, const std::string& mount);
