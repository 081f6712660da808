// A real NTFS volume with named streams, written by ntfs-3g mounted with
// streams_interface=windows (where "file:stream" names a stream): a
// downloaded file's Zone.Identifier, a stream too large for any extended
// attribute, a directory's stream, and a file with so many streams that
// ntfs-3g moves some of them into other records behind an attribute list
// (which it makes non-resident).
#pragma once

#include <string>
#include <vector>

#include "tests/support/fixtures.h"

struct SourceStream {
  std::string path;    // the file or directory, from the volume's root
  std::string stream;  // the stream's name
  Bytes bytes;
};

// Makes the 16 MiB volume in `image` (mkntfs, 4096-byte clusters, the
// volume from sector 0) through a mount at `mount`, and returns every
// stream written. Fails the current test when a tool is missing or the
// file with many streams has no attribute list.
std::vector<SourceStream> makeStreamsVolume(const std::string& image, const std::string& mount);
