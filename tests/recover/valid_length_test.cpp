// The valid data length of a non-resident stream: past its initialized size
// a stream reads as zeros whatever its clusters hold, and those clusters are
// not read. Crafted records first (plain and compressed streams, clusters
// past the valid length that would fail to read), then a real ntfs-3g file
// whose last cluster keeps stale bytes behind a truncated valid length.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/crafted_volume.h"
#include "tests/support/expected_text.h"

namespace {

using namespace crafted;

constexpr uint64_t kTotalSectors = 8192;
constexpr uint64_t kPastTheDisk = 100000;  // an LCN whose clusters can't be read
constexpr uint32_t kUnitBytes = 16 * kClusterBytes;

Bytes pattern(size_t size, uint8_t seed) { return patternBytes(size, seed); }

// The first `valid` bytes of `bytes`, then zeros up to `size`.
Bytes validThenZeros(const Bytes& bytes, uint64_t valid, uint64_t size) {
  Bytes expected(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(valid));
  expected.resize(size, 0);
  return expected;
}

class ValidLength : public CraftedVolumeTest {
 protected:
  ValidLength() : CraftedVolumeTest(kTotalSectors) {}

  // A file record whose $DATA has these runs, sizes and flags.
  void putStream(uint64_t record, const std::u16string& name, const Bytes& runs, uint64_t dataSize,
                 uint64_t initialized, uint16_t flags = 0, uint8_t unit = 0) const {
    RecordBuilder file(kFile);
    file.fileName(kRoot, name);
    uint32_t data = file.nonResident(0x80, runs, dataSize, u"", flags, unit);
    putLe64(file.bytes(), data + 0x38, initialized);
    volume.putRecord(record, file.finish());
  }
};

TEST_F(ValidLength, BytesPastTheInitializedSizeAreZerosAndTheirClustersUnread) {
  Bytes stale = pattern(3 * kClusterBytes, 1);  // the clusters hold bytes all the way
  volume.putCluster(100, stale);
  Bytes unit = pattern(kUnitBytes, 2);  // a compression unit stored plain
  volume.putCluster(300, unit);
  struct Case {
    std::u16string name;
    Bytes runs;
    uint64_t dataSize;
    uint64_t initialized;
    uint16_t flags;
    uint8_t unit;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      // Valid to inside the second cluster: the rest of that cluster and
      // the third are zeros.
      {u"inside-a-cluster", runList({{3, 100}}), 3 * kClusterBytes, kClusterBytes + 100, 0, 0,
       validThenZeros(stale, kClusterBytes + 100, 3 * kClusterBytes)},
      // The clusters past the valid length lie past the disk: reading them
      // would give the file up.
      {u"unread-past-valid", runList({{1, 100}, {2, static_cast<int64_t>(kPastTheDisk - 100)}}),
       3 * kClusterBytes, kClusterBytes, 0, 0,
       validThenZeros(stale, kClusterBytes, 3 * kClusterBytes)},
      {u"nothing-valid", runList({{2, static_cast<int64_t>(kPastTheDisk)}}), 2 * kClusterBytes, 0,
       0, 0, Bytes(2 * kClusterBytes, 0)},
      // An initialized size beyond the data size counts as the data size.
      {u"valid-beyond-size", runList({{3, 100}}), 2 * kClusterBytes + 5, 1ull << 40, 0, 0,
       Bytes(stale.begin(), stale.begin() + 2 * kClusterBytes + 5)},
      // A compressed stream: the first unit plain up to the valid length,
      // the second unit (past the disk) not read.
      {u"compressed", runList({{16, 300}, {16, static_cast<int64_t>(kPastTheDisk - 300)}}),
       2 * kUnitBytes, kUnitBytes - 1000, 0x0001, 4,
       validThenZeros(unit, kUnitBytes - 1000, 2 * kUnitBytes)},
  };
  std::vector<std::string> expectedLines;
  uint64_t record = 16;
  for (const Case& entry : cases) {
    putStream(record++, entry.name, entry.runs, entry.dataSize, entry.initialized, entry.flags,
              entry.unit);
    expectedLines.push_back("\\" + std::string(entry.name.begin(), entry.name.end()));
  }
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, recordLines(expectedLines));
  for (const Case& entry : cases) {
    std::string name(entry.name.begin(), entry.name.end());
    SCOPED_TRACE(name);
    EXPECT_EQ(readFileBytes(out + "/" + name), entry.expected);
  }
}

// The zeros past the valid length are a hole where the output keeps holes.
TEST_F(ValidLength, ZerosPastTheValidLengthAreAHole) {
  volume.putCluster(100, pattern(kClusterBytes, 3));
  uint64_t clusters = 64 * 256;  // 64 MiB, almost all of it past the valid length
  putStream(16, u"preallocated", runList({{1, 100}, {clusters - 1, kPastTheDisk}}),
            clusters * kClusterBytes, kClusterBytes);
  ProcessResult result = run();
  EXPECT_EQ(result.out, recordLines({"\\preallocated"}));
  struct stat info;
  ASSERT_EQ(stat((out + "/preallocated").c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), clusters * kClusterBytes);
  EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, uint64_t{1} << 20);
}

// ---- A real volume ----------------------------------------------------------

void mustRun(const std::string& command) {
  ProcessResult result = runProgram({"sh", "-c", command});
  ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.out << result.err;
}

// ntfs-3g truncates a file without clearing the rest of its last cluster and
// grows it again as a sparse tail with the initialized size left where the
// truncation put it: the stale bytes lie on the disk past the valid length.
TEST(RealValidLength, StaleBytesPastATruncatedValidLengthComeBackAsZeros) {
  requireTool("mkntfs");
  requireTool("ntfs-3g");
  requireTool("icat");
  requireTool("istat");
  requireTool("ifind");
  TempDir work;
  std::string image = work.file("volume.img");
  std::string mount = work.file("mnt");
  std::string source = work.file("source.bin");
  mkdir(mount.c_str(), 0755);
  writeFileBytes(source, pattern(40000, 4));
  mustRun("truncate -s 16M " + image + " && mkntfs -F -q -c 4096 " + image + " >/dev/null 2>&1");
  mustRun("ntfs-3g " + image + " " + mount + " && cp " + source + " " + mount +
          "/grown.bin && umount " + mount);
  mustRun("ntfs-3g " + image + " " + mount + " && truncate -s 20000 " + mount +
          "/grown.bin && truncate -s 100000 " + mount + "/grown.bin && umount " + mount);

  ProcessResult found = runProgram({"sh", "-c", "ifind -n grown.bin " + image});
  std::string inode = found.out.substr(0, found.out.find('\n'));
  ASSERT_FALSE(inode.empty()) << found.err;
  ProcessResult stat =
      runProgram({"sh", "-c", "istat " + image + " " + inode + " | grep 'Type: \\$DATA'"});
  ASSERT_NE(stat.out.find("size: 100000  init_size: 20000"), std::string::npos) << stat.out;
  // The precondition: the last cluster of the valid part holds the old
  // bytes behind the valid length.
  ProcessResult clusters = runProgram({"sh", "-c", "istat " + image + " " + inode});
  size_t runs = clusters.out.find("init_size: 20000\n");
  ASSERT_NE(runs, std::string::npos);
  std::vector<uint64_t> lcns;
  std::istringstream numbers(clusters.out.substr(runs + 17));
  for (uint64_t lcn = 0; numbers >> lcn && lcns.size() < 5;) {
    lcns.push_back(lcn);
  }
  ASSERT_EQ(lcns.size(), 5u);
  Bytes disk = readFileBytes(image);
  Bytes original = pattern(40000, 4);
  uint64_t tail = lcns[4] * 4096;
  ASSERT_TRUE(std::equal(original.begin() + 20000, original.begin() + 20480,
                         disk.begin() + static_cast<std::ptrdiff_t>(tail) + (20000 - 16384)));

  std::string out = work.file("out");
  mkdir(out.c_str(), 0755);
  std::vector<std::string> listed = listedNumbers(image);
  ASSERT_EQ(listed.size(), 4u);
  ProcessResult result = runTazzle({"0", listed[0], listed[1], listed[2], listed[3], out}, {image});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  EXPECT_NE(result.out.find("\\grown.bin\n"), std::string::npos) << result.out;
  Bytes recovered = readFileBytes(out + "/grown.bin");
  EXPECT_TRUE(recovered == validThenZeros(original, 20000, 100000));
  // What The Sleuth Kit reads of it.
  mustRun("icat " + image + " " + inode + " > " + work.file("icat.bin"));
  EXPECT_TRUE(recovered == readFileBytes(work.file("icat.bin")));
}

}  // namespace
