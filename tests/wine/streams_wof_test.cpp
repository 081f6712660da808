// The Windows build under Wine, on named streams and WOF-compressed files.
//
// Wine keeps a stream "name:stream" that CreateFileW makes as a Unix file of
// that very name beside the file, and opens it again by that name (cmd's
// type reads it); it does not list streams (FindFirstStreamW) nor read
// Samba's user.DosStream attributes. So the .exe writes every stream as a
// stream, with nothing on the line, and the tests read each one back by its
// name through Wine and as the Unix file Wine made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/crafted_volume.h"
#include "tests/support/expected_text.h"
#include "tests/support/stream_volume.h"
#include "tests/support/wof_encoders.h"
#include "tests/wine/wine_prefix.h"

namespace {

std::string onDriveZ(const std::string& path) {
  std::string windows = "Z:" + path;
  for (char& c : windows) {
    c = c == '/' ? '\\' : c;
  }
  return windows;
}

TEST(WindowsBuildStreams, EveryStreamNtfs3gWroteComesBackAsAStream) {
  ASSERT_FALSE(tazzleExe().empty());
  TempDir work;
  std::string image = work.file("volume.img");
  std::vector<SourceStream> streams = makeStreamsVolume(image, work.file("mnt"));
  std::vector<std::string> numbers = listedNumbers(image);
  ASSERT_EQ(numbers.size(), 4u);
  std::string out = work.file("out");
  mkdir(out.c_str(), 0755);
  WinePrefix prefix;
  ASSERT_FALSE(HasFailure()) << "no Wine prefix";
  prefix.mapDrive(0, image);
  ProcessResult result = prefix.runTazzle(
      {"0", numbers[0], numbers[1], numbers[2], numbers[3], onDriveZ(out)}, work.path());
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.out.find("(stream "), std::string::npos) << result.out;
  for (const SourceStream& stream : streams) {
    SCOPED_TRACE(stream.path + ":" + stream.stream);
    EXPECT_TRUE(readFileBytes(out + "/" + stream.path + ":" + stream.stream) == stream.bytes);
  }
  // Read by its name through Wine.
  ProcessResult typed =
      prefix.run({"wine", "cmd", "/c", "type", "download.exe:Zone.Identifier"}, out);
  EXPECT_EQ(typed.out, "[ZoneTransfer]\r\nZoneId=3\r\n") << typed.err;
  EXPECT_EQ(readFileBytes(out + "/download.exe"), textBytes("MZ program"));
}

// WOF files of every algorithm, and a damaged chunk: the same bytes and
// the same log as the Linux build.
TEST(WindowsBuildWof, CompressedFilesComeBackAsOnLinux) {
  ASSERT_FALSE(tazzleExe().empty());
  TempDir work;
  using namespace crafted;
  VolumeBuilder volume(work.file("volume.img"), 16384, kFirstSector, kClusterSectors, kMftOffset);
  volume.putRoot();
  std::vector<Bytes> contents;
  std::vector<std::string> names;
  uint64_t lcn = 100;
  for (uint32_t algorithm = 0; algorithm < 4; ++algorithm) {
    uint32_t chunk = wofChunkBytes(algorithm);
    Bytes content = sampleContent(3 * chunk + 1234, algorithm + 50);
    std::vector<Bytes> chunks = wofChunks(content, algorithm);
    if (algorithm == 1) {
      std::fill(chunks[1].begin(), chunks[1].end(), 0);  // block type 0
      std::fill(content.begin() + chunk, content.begin() + 2 * chunk, 0);
    }
    Bytes stream = wofStream(chunks);
    uint64_t clusters = (stream.size() + kClusterBytes - 1) / kClusterBytes;
    stream.resize(clusters * kClusterBytes, 0);
    volume.putCluster(lcn, stream);
    std::string name = "wof-" + std::to_string(algorithm);
    RecordBuilder file(kFile);
    file.fileName(kRoot, std::u16string(name.begin(), name.end()));
    file.nonResident(0x80, runList({{(content.size() + kClusterBytes - 1) / kClusterBytes, 0}}),
                     content.size());
    file.nonResident(0x80, runList({{clusters, static_cast<int64_t>(lcn)}}),
                     wofStream(chunks).size(), u"WofCompressedData");
    file.resident(0xC0, wofReparseValue(algorithm));
    volume.putRecord(16 + algorithm, file.finish());
    lcn += clusters + 1;
    contents.push_back(content);
    names.push_back(name);
  }
  std::string linuxOut = work.file("linux");
  std::string windowsOut = work.file("windows");
  mkdir(linuxOut.c_str(), 0755);
  mkdir(windowsOut.c_str(), 0755);
  std::vector<std::string> arguments = volume.arguments(linuxOut, 16384);
  ProcessResult onLinux = runTazzle(arguments, {volume.path()}, work.path());
  ASSERT_EQ(onLinux.exitCode, 2) << onLinux.out;  // a file kept with damage
  EXPECT_NE(onLinux.out.find("\\wof-1 (1 damaged chunk written as zeros)\n"), std::string::npos)
      << onLinux.out;
  WinePrefix prefix;
  ASSERT_FALSE(HasFailure()) << "no Wine prefix";
  prefix.mapDrive(0, volume.path());
  arguments.back() = onDriveZ(windowsOut);
  ProcessResult onWindows = prefix.runTazzle(arguments, work.path());
  ASSERT_EQ(onWindows.exitCode, 2) << onWindows.out;
  EXPECT_EQ(onWindows.out, onLinux.out);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(readFileBytes(windowsOut + "/" + names[i]) == contents[i]);
    EXPECT_TRUE(readFileBytes(linuxOut + "/" + names[i]) == contents[i]);
  }
}

}  // namespace
