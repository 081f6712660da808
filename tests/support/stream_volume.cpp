/*
 * Formats an image, writes a list of named streams through a mount and returns that list as the
 * expected content. The files and the directory are made before their streams. After the unmount,
 * The Sleuth Kit's tools confirm that the file with many streams got an attribute list.
 */
#include "tests/support/stream_volume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "tests/support/crafted_volume.h"

namespace {

ProcessResult shell(const std::string& command) {
  ProcessResult result = runProgram({"sh", "-c", command});
  EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.out << result.err;
  return result;
}

Bytes textOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

std::vector<SourceStream> makeStreamsVolume(const std::string& image, const std::string& mount) {
  requireTool("mkntfs");
  requireTool("ntfs-3g");
  requireTool("istat");
  requireTool("ifind");
  std::vector<SourceStream> streams = {
      {"download.exe", "Zone.Identifier", textOf("[ZoneTransfer]\r\nZoneId=3\r\n")},
      {"download.exe", "big", patternBytes(100000, 7)},
      {"folder", "about", textOf("a stream of a directory")},
  };
  // Thirty streams cannot fit one 1024-byte record, even as bare 64-byte non-resident headers, so
  // the attributes must spread over several records.
  for (int i = 0; i < 30; ++i) {
    char name[8];
    snprintf(name, sizeof name, "s%02d", i);
    streams.push_back({"many.bin", name, patternBytes(300, static_cast<uint8_t>(i))});
  }
  shell("truncate -s 16M " + image + " && mkntfs -F -q -c 4096 " + image + " >/dev/null 2>&1");
  mkdir(mount.c_str(), 0755);
  shell("ntfs-3g -o streams_interface=windows " + image + " " + mount);
  shell("printf 'MZ program' > " + mount + "/download.exe && printf 'many' > " + mount +
        "/many.bin && mkdir " + mount + "/folder");
  for (const SourceStream& stream : streams) {
    writeFileBytes(mount + "/" + stream.path + ":" + stream.stream, stream.bytes);
  }
  shell("umount " + mount);
  ProcessResult inode = shell("ifind -n many.bin " + image);
  // Only the first line of ifind's output, the file's record address, goes to istat.
  ProcessResult stat = shell("istat " + image + " " + inode.out.substr(0, inode.out.find('\n')));
  EXPECT_NE(stat.out.find("$ATTRIBUTE_LIST"), std::string::npos) << stat.out;
  return streams;
}
