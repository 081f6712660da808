// Named streams come back: on Linux each as the extended attribute
// user.DosStream.NAME:$DATA holding the stream's bytes and one NUL (Samba's
// streams_xattr), or as a file "name:stream" beside the entry when the
// output file system will not take the attribute. Crafted records: resident
// and non-resident streams, a stream in another record and one split over
// two through the attribute list, a directory's stream, hostile names; then
// streams written by ntfs-3g.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "tests/support/crafted_volume.h"
#include "tests/support/expected_text.h"
#include "tests/support/stream_volume.h"

namespace {

using namespace crafted;

constexpr uint64_t kTotalSectors = 8192;

Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// The value of user.DosStream.STREAM:$DATA of `path`; `found` false when
// it has none.
Bytes streamAttribute(const std::string& path, const std::string& stream, bool& found) {
  std::string name = "user.DosStream." + stream + ":$DATA";
  Bytes value(70000);
  ssize_t length = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
  found = length >= 0;
  value.resize(found ? static_cast<size_t>(length) : 0);
  return value;
}

// The stream's bytes with the NUL the attribute holds behind them.
Bytes withNul(Bytes bytes) {
  bytes.push_back(0);
  return bytes;
}

// An attribute list entry for the attribute of `type` and `name` from `vcn`
// on, in record `record`.
Bytes listEntry(uint32_t type, const std::u16string& name, uint64_t vcn, uint64_t record) {
  size_t length = (0x1A + 2 * name.size() + 7) / 8 * 8;
  Bytes entry(length, 0);
  for (int i = 0; i < 4; ++i) entry[i] = static_cast<uint8_t>(type >> (8 * i));
  entry[0x04] = static_cast<uint8_t>(length);
  entry[0x06] = static_cast<uint8_t>(name.size());
  entry[0x07] = 0x1A;
  for (int i = 0; i < 8; ++i) entry[0x08 + i] = static_cast<uint8_t>(vcn >> (8 * i));
  for (int i = 0; i < 6; ++i) entry[0x10 + i] = static_cast<uint8_t>(record >> (8 * i));
  entry[0x16] = 1;  // sequence number
  for (size_t i = 0; i < name.size(); ++i) {
    entry[0x1A + 2 * i] = static_cast<uint8_t>(name[i]);
    entry[0x1A + 2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
  }
  return entry;
}

// Sets the virtual clusters a non-resident attribute at `at` maps.
void setVcns(RecordBuilder& record, uint32_t at, uint64_t first, uint64_t last) {
  for (int i = 0; i < 8; ++i) {
    record.bytes()[at + 0x10 + i] = static_cast<uint8_t>(first >> (8 * i));
    record.bytes()[at + 0x18 + i] = static_cast<uint8_t>(last >> (8 * i));
  }
}

// True when the output file system takes an attribute of `size` bytes.
bool takesAttribute(const std::string& directory, size_t size) {
  std::string probe = directory + "/.probe";
  writeFileBytes(probe, Bytes{});
  Bytes value(size, 'p');
  bool taken = setxattr(probe.c_str(), "user.probe", value.data(), value.size(), 0) == 0;
  unlink(probe.c_str());
  return taken;
}

class NamedStreams : public CraftedVolumeTest {
 protected:
  NamedStreams() : CraftedVolumeTest(kTotalSectors) {}
};

TEST_F(NamedStreams, EveryStreamComesBackAsItsAttributeOrBesideTheFile) {
  Bytes zone = textBytes("[ZoneTransfer]\r\nZoneId=3\r\n");
  Bytes here = textBytes("here: a stream of the file");
  Bytes big = patternBytes(70000, 1);     // more than any attribute holds
  Bytes middle = patternBytes(10000, 2);  // more than ext4 holds, not tmpfs
  Bytes far = textBytes("in the extension record");
  Bytes split = patternBytes(4 * kClusterBytes - 5, 3);
  Bytes folder = textBytes("a directory's stream");
  volume.putCluster(100, big + Bytes(18 * kClusterBytes - big.size(), 0));
  volume.putCluster(200, Bytes(split.begin(), split.begin() + 2 * kClusterBytes));
  volume.putCluster(300, Bytes(split.begin() + 2 * kClusterBytes, split.end()) + Bytes(5, 0));
  volume.putCluster(400, middle + Bytes(3 * kClusterBytes - middle.size(), 0));

  RecordBuilder tagged(kFile);
  tagged.fileName(kRoot, u"tagged.txt").data(textBytes("the file itself"));
  tagged.resident(0x80, here, u"here");
  tagged.nonResident(0x80, runList({{18, 100}}), big.size(), u"big");
  tagged.resident(0x80, zone, u"Zone.Identifier");
  tagged.resident(0x80, textBytes("slash"), u"a/b");
  put(16, tagged);

  // The base record names, through its list, a resident stream in record
  // 18 and a stream whose first extent it holds itself and whose second
  // lies in record 18.
  Bytes list = listEntry(0x30, u"", 0, 17) + listEntry(0x80, u"", 0, 17) +
               listEntry(0x80, u"split", 0, 17) + listEntry(0x80, u"far", 0, 18) +
               listEntry(0x80, u"split", 2, 18);
  RecordBuilder listed(kFile);
  listed.resident(0x20, list);
  listed.fileName(kRoot, u"listed.bin").data(textBytes("listed"));
  uint32_t first = listed.nonResident(0x80, runList({{2, 200}}), split.size(), u"split");
  setVcns(listed, first, 0, 1);
  put(17, listed);
  RecordBuilder extension(kFile);
  extension.resident(0x80, far, u"far");
  uint32_t second = extension.nonResident(0x80, runList({{2, 300}}), 0, u"split");
  setVcns(extension, second, 2, 3);
  extension.bytes()[0x20] = 17;  // the base record
  put(18, extension);

  RecordBuilder directory(kDirectory);
  directory.fileName(kRoot, u"folder");
  directory.resident(0x80, folder, u"about");
  put(19, directory);

  RecordBuilder midsize(kFile);
  midsize.fileName(kRoot, u"midsize").data(Bytes{});
  midsize.nonResident(0x80, runList({{3, 400}}), middle.size(), u"mid");
  put(20, midsize);

  // ext4 keeps about 4 KiB of attributes per file, tmpfs 64 KiB: the
  // streams of 10 and 16 KiB go beside the file on the one, not the other.
  bool sizable = takesAttribute(out, split.size() + 1);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(
      result.out,
      recordLines({"\\tagged.txt (stream big as tagged.txt:big)",
                   sizable ? "\\listed.bin" : "\\listed.bin (stream split as listed.bin:split)", "",
                   "\\folder", sizable ? "\\midsize" : "\\midsize (stream mid as midsize:mid)"}));
  EXPECT_EQ(readFileBytes(out + "/tagged.txt"), textBytes("the file itself"));
  struct Expected {
    std::string path;
    std::string stream;
    Bytes bytes;
  };
  std::vector<Expected> attributes = {
      {"tagged.txt", "here", here},
      {"tagged.txt", "Zone.Identifier", zone},
      {"tagged.txt", "a_b", textBytes("slash")},
      {"listed.bin", "far", far},
      {"folder", "about", folder},
  };
  std::vector<Expected> besides = {{"tagged.txt", "big", big}};
  (sizable ? attributes : besides).push_back({"listed.bin", "split", split});
  (sizable ? attributes : besides).push_back({"midsize", "mid", middle});
  for (const Expected& expected : attributes) {
    SCOPED_TRACE(expected.path + ":" + expected.stream);
    bool found = false;
    EXPECT_EQ(streamAttribute(out + "/" + expected.path, expected.stream, found),
              withNul(expected.bytes));
    EXPECT_TRUE(found);
  }
  for (const Expected& expected : besides) {
    SCOPED_TRACE(expected.path + ":" + expected.stream);
    EXPECT_TRUE(readFileBytes(out + "/" + expected.path + ":" + expected.stream) == expected.bytes);
    bool found = true;
    streamAttribute(out + "/" + expected.path, expected.stream, found);
    EXPECT_FALSE(found);
  }
}

// ---- A real volume ----------------------------------------------------------

// Every stream ntfs-3g wrote comes back: as its attribute, read the way
// Samba's streams_xattr reads it, or, where the output file system has no
// room for it, as the file beside that the line names.
TEST(RealNamedStreams, EveryStreamNtfs3gWroteComesBack) {
  TempDir work;
  std::string image = work.file("volume.img");
  std::vector<SourceStream> streams = makeStreamsVolume(image, work.file("mnt"));
  std::string out = work.file("out");
  mkdir(out.c_str(), 0755);
  std::vector<std::string> numbers = listedNumbers(image);
  ASSERT_EQ(numbers.size(), 4u);
  ProcessResult result =
      runTazzle({"0", numbers[0], numbers[1], numbers[2], numbers[3], out}, {image});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(readFileBytes(out + "/download.exe"), textBytes("MZ program"));
  EXPECT_EQ(readFileBytes(out + "/many.bin"), textBytes("many"));
  size_t beside = 0;
  for (const SourceStream& stream : streams) {
    SCOPED_TRACE(stream.path + ":" + stream.stream);
    std::string path = out + "/" + stream.path;
    std::string note =
        " (stream " + stream.stream + " as " + stream.path + ":" + stream.stream + ")";
    bool found = false;
    Bytes value = streamAttribute(path, stream.stream, found);
    if (found) {
      EXPECT_TRUE(value == withNul(stream.bytes));
      EXPECT_EQ(result.out.find(note), std::string::npos) << result.out;
    } else {
      EXPECT_TRUE(readFileBytes(path + ":" + stream.stream) == stream.bytes);
      EXPECT_NE(result.out.find(note), std::string::npos) << result.out;
      ++beside;
    }
  }
  EXPECT_GE(beside, 1u);  // the 100000 bytes fit no attribute
}

}  // namespace
