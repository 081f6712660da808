// What real tools make of a disk image, for the listing tests: sfdisk to
// write partition tables, mkntfs to write volumes into them, and The Sleuth
// Kit to read both back (mmls for the partitions, fsstat for the volumes).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/survey/listing_images.h"

struct MmlsPartition {
  uint64_t start;
  uint64_t last;  // inclusive, as mmls prints it
  std::string slot;
};

// The partitions mmls finds, in its order; its table and unallocated rows
// are left out. `tableType` ("dos", "gpt") makes mmls read that table
// alone, where a disk holds both; empty lets mmls choose.
inline std::vector<MmlsPartition> mmlsPartitions(const std::string& image,
                                                 const std::string& tableType = "") {
  std::vector<std::string> command = {"mmls"};
  if (!tableType.empty()) {
    command.insert(command.end(), {"-t", tableType});
  }
  command.push_back(image);
  ProcessResult result = runProgram(command);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::vector<MmlsPartition> partitions;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, slot;
    uint64_t start = 0, last = 0;
    if (!(fields >> index >> slot >> start >> last)) {
      continue;
    }
    // A partition's slot is "table:entry" in a DOS table and the entry's
    // number in a GUID partition table, numbers of three digits.
    bool dosSlot = slot.size() == 7 && slot[3] == ':';
    bool gptSlot = slot.size() == 3;
    if ((dosSlot || gptSlot) && slot.find_first_not_of("0123456789:") == std::string::npos) {
      partitions.push_back(MmlsPartition{start, last, slot});
    }
  }
  return partitions;
}

// The GUID partition table's partitions in the table's order, which mmls
// gives by their slots.
inline std::vector<MmlsPartition> mmlsGptPartitions(const std::string& image) {
  std::vector<MmlsPartition> partitions = mmlsPartitions(image, "gpt");
  std::stable_sort(partitions.begin(), partitions.end(),
                   [](const MmlsPartition& a, const MmlsPartition& b) { return a.slot < b.slot; });
  return partitions;
}

// The text after "label: " on a line of `text`, or "" when there is none.
inline std::string valueAfter(const std::string& text, const std::string& label) {
  size_t at = text.find("\n" + label + ": ");
  if (at == std::string::npos) {
    return "";
  }
  at += label.size() + 3;
  return text.substr(at, text.find('\n', at) - at);
}

// The row fsstat's view of the volume at `start` gives: sectors per cluster
// and MFT offset for NTFS, the two sector columns alone for anything else.
inline std::string rowFromFsstat(const std::string& image, uint64_t start, uint64_t end) {
  ProcessResult fsstat = runProgram({"fsstat", "-o", std::to_string(start), image});
  if (fsstat.exitCode != 0 || valueAfter(fsstat.out, "File System Type") != "NTFS") {
    return otherRow(start, end);
  }
  uint64_t clusterBytes =
      std::strtoull(valueAfter(fsstat.out, "Cluster Size").c_str(), nullptr, 10);
  uint64_t mftCluster =
      std::strtoull(valueAfter(fsstat.out, "First Cluster of MFT").c_str(), nullptr, 10);
  EXPECT_NE(clusterBytes, 0u) << fsstat.out;
  return ntfsRow(start, end, clusterBytes / 512, clusterBytes / 512 * mftCluster);
}

// Writes an NTFS volume of `sectors` sectors with `clusterBytes` clusters
// into `image` from sector `start` on.
inline void putNtfsVolume(const TempDir& dir, const DiskImage& image, uint64_t start,
                          uint64_t sectors, uint32_t clusterBytes) {
  std::string volume = dir.file("volume-" + std::to_string(start) + ".img");
  DiskImage blank(volume, sectors * 512);
  ProcessResult made = runProgram({"mkntfs", "-F", "-Q", "-q", "-c", std::to_string(clusterBytes),
                                   "-p", std::to_string(start), volume});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  image.writeAt(start * 512, readFileBytes(volume));
}

// Writes the partition table that the sfdisk script `script` describes
// into `image`.
inline void runSfdisk(const TempDir& dir, const DiskImage& image, const std::string& script) {
  std::string layout = dir.file("layout");
  writeFileBytes(layout, Bytes(script.begin(), script.end()));
  ProcessResult written =
      runProgram({"sh", "-c", "sfdisk -q \"$0\" < \"$1\"", image.path(), layout});
  ASSERT_EQ(written.exitCode, 0) << written.err;
}
