// Compressed streams: crafted records for the walk in compression units
// (plain, compressed and sparse units, units across runs, damaged units,
// the streams copied as they lie), then real compressed files written by
// ntfs-3g, recovered byte for byte from a volume whose boot sector is gone.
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

constexpr uint64_t kTotalSectors = 16384;
constexpr uint32_t kUnitBytes = 16 * kClusterBytes;  // compression unit 4
constexpr uint16_t kCompressed = 0x0001;
constexpr uint16_t kEncrypted = 0x4000;

Bytes pattern(size_t size, uint8_t seed) { return patternBytes(size, seed); }

Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

Bytes text(const std::string& content) { return textBytes(content); }

// LZNT1 chunks as NTFS writes them.
Bytes uncompressedChunk(const Bytes& raw4096) { return Bytes{0xFF, 0x3F} + raw4096; }

// 4096 times `byte`: the byte, then a copy of length 4095 at offset 1.
Bytes repeatedChunk(uint8_t byte) { return Bytes{0x03, 0xB0, 0x02, byte, 0xFC, 0x0F}; }

// Up to eight literal bytes.
Bytes literalChunk(const std::string& literals) {
  Bytes chunk{static_cast<uint8_t>(literals.size()), 0xB0, 0x00};
  return chunk + text(literals);
}

class CompressedStream : public CraftedVolumeTest {
 protected:
  CompressedStream() : CraftedVolumeTest(kTotalSectors) {}

  // A file record whose $DATA is non-resident with these runs and flags.
  void putStream(uint64_t record, const std::u16string& name, const Bytes& runs, uint64_t dataSize,
                 uint16_t flags = kCompressed, uint8_t unit = 4, uint64_t allocated = 0) const {
    RecordBuilder file(kFile);
    file.fileName(kRoot, name);
    file.nonResident(0x80, runs, dataSize, u"", flags, unit, allocated);
    volume.putRecord(record, file.finish());
  }

  // Writes `bytes` over consecutive clusters from `lcn` on.
  void putClusters(uint64_t lcn, Bytes bytes) const {
    bytes.resize((bytes.size() + kClusterBytes - 1) / kClusterBytes * kClusterBytes, 0);
    volume.putCluster(lcn, bytes);
  }
};

std::string lines(const std::vector<std::string>& records) { return recordLines(records); }

// Four units: plain over two runs, compressed in two clusters of two runs
// (the first the tail of the plain unit's run), all sparse inside a sparse
// run that began in the unit before, and a last compressed unit cut at the
// data size.
TEST_F(CompressedStream, WalksPlainCompressedAndSparseUnitsAcrossRuns) {
  Bytes plain = pattern(kUnitBytes, 1);
  putClusters(200, Bytes(plain.begin(), plain.begin() + 10 * kClusterBytes));
  Bytes raw = pattern(kClusterBytes, 2);
  Bytes chunks = uncompressedChunk(raw);
  for (uint8_t i = 1; i < 16; ++i) {
    chunks = chunks + repeatedChunk(static_cast<uint8_t>('A' + i));
  }
  ASSERT_GT(chunks.size(), kClusterBytes);  // two clusters of chunks
  putClusters(400, Bytes(plain.begin() + 10 * kClusterBytes, plain.end()) +
                       Bytes(chunks.begin(), chunks.begin() + kClusterBytes));
  putClusters(300, Bytes(chunks.begin() + kClusterBytes, chunks.end()));
  putClusters(500, repeatedChunk('T') + literalChunk("end"));
  uint64_t size = 3 * kUnitBytes + 5000;
  putStream(16, u"mixed", runList({{10, 200}, {7, 200}, {1, -100}, {30, 0}, {1, 200}, {15, 0}}),
            size);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, lines({"\\mixed"}));

  Bytes expected = plain + raw;
  for (uint8_t i = 1; i < 16; ++i) {
    expected = expected + Bytes(kClusterBytes, static_cast<uint8_t>('A' + i));
  }
  expected = expected + Bytes(kUnitBytes, 0) + Bytes(kClusterBytes, 'T') + text("end");
  expected.resize(size, 0);
  Bytes recovered = readFileBytes(out + "/mixed");
  ASSERT_EQ(recovered.size(), expected.size());
  for (size_t unit = 0; unit < 4; ++unit) {
    size_t end = std::min<size_t>((unit + 1) * kUnitBytes, size);
    EXPECT_TRUE(std::equal(recovered.begin() + unit * kUnitBytes, recovered.begin() + end,
                           expected.begin() + unit * kUnitBytes))
        << "unit " << unit << " first difference at "
        << std::mismatch(recovered.begin() + unit * kUnitBytes, recovered.begin() + end,
                         expected.begin() + unit * kUnitBytes)
                   .first -
               recovered.begin();
  }
}

// Units that do not decompress are written as zeros and counted on their
// file's line; a unit too large to hold and a cluster past the drive's end
// give up only their own file.
TEST_F(CompressedStream, DamagedUnitsCostOnlyThemselves) {
  Bytes sparseTail = runList({{1, 600}, {15, 0}});
  putClusters(600, Bytes{0x01, 0xA0, 0x00, 'x'});  // signature 2
  putStream(16, u"bad-header", sparseTail, kUnitBytes);
  putClusters(601, Bytes{0x03, 0xB0, 0x01, 0x00, 0x00});  // a reference before any byte
  putStream(17, u"bad-reference", runList({{1, 601}, {15, 0}}), kUnitBytes);
  Bytes seventeen;
  for (int i = 0; i < 17; ++i) {
    seventeen = seventeen + repeatedChunk('s');
  }
  putClusters(602, seventeen);  // one chunk more than the unit has room for
  putStream(18, u"too-much-output", runList({{1, 602}, {15, 0}}), kUnitBytes);
  putClusters(603, repeatedChunk('u'));
  putStream(19, u"huge-unit", runList({{1, 603}, {1023, 0}}), kUnitBytes, kCompressed, 10);
  putStream(20, u"unreadable", runList({{1, 100000}, {15, 0}}), kUnitBytes);
  putStream(21, u"after", runList({{1, 603}, {15, 0}}), 5000);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 2);
  std::string pastTheEnd = std::to_string(kFirstSector + 100000 * kClusterSectors);
  EXPECT_EQ(
      result.out,
      lines({"\\bad-header (1 units damaged)", "\\bad-reference (1 units damaged)",
             "\\too-much-output (1 units damaged)", "\\huge-unit (Invalid NTFS data structure)",
             "\\unreadable (The drive cannot find the sector requested: sector " + pastTheEnd + ")",
             "\\after"}));
  for (const char* damaged : {"bad-header", "bad-reference", "too-much-output"}) {
    EXPECT_EQ(readFileBytes(out + "/" + damaged), Bytes(kUnitBytes, 0)) << damaged;
  }
  EXPECT_EQ(readFileBytes(out + "/after"),
            Bytes(kClusterBytes, 'u') + Bytes(5000 - kClusterBytes, 0));
  EXPECT_NE(result.err.find(", 3 files with damage, 1 entries given up\n"), std::string::npos)
      << result.err;
}

// Encrypted streams and a compressed flag without a compression unit keep
// their clusters as they lie.
TEST_F(CompressedStream, StreamsThatAreNotDecompressedAreCopiedAsTheyLie) {
  Bytes chunks = repeatedChunk('r');
  putClusters(700, chunks);
  Bytes runs = runList({{1, 700}, {15, 0}});
  putStream(16, u"encrypted", runs, 2 * kClusterBytes, kCompressed | kEncrypted);
  putStream(17, u"no-unit", runs, 2 * kClusterBytes, kCompressed, 0);
  putStream(18, u"unit-without-flag", runs, 2 * kClusterBytes, 0, 4);
  putStream(19, u"decompressed", runs, 2 * kClusterBytes);
  ProcessResult result = run();
  EXPECT_EQ(result.out,
            lines({"\\encrypted", "\\no-unit", "\\unit-without-flag", "\\decompressed"}));
  Bytes asTheyLie = chunks;
  asTheyLie.resize(2 * kClusterBytes, 0);
  EXPECT_EQ(readFileBytes(out + "/encrypted"), asTheyLie);
  EXPECT_EQ(readFileBytes(out + "/no-unit"), asTheyLie);
  EXPECT_EQ(readFileBytes(out + "/unit-without-flag"), asTheyLie);
  EXPECT_EQ(readFileBytes(out + "/decompressed"),
            Bytes(kClusterBytes, 'r') + Bytes(kClusterBytes, 0));
}

// A run list that ends inside a unit: the unit covers the clusters it has,
// as they lie when none is sparse, decompressed otherwise.
TEST_F(CompressedStream, RunListEndingInsideAUnitCoversOnlyItsClusters) {
  Bytes plain = pattern(3 * kClusterBytes, 4);
  putClusters(720, plain);
  putStream(16, u"plain-part", runList({{3, 720}}), 3 * kClusterBytes);
  putClusters(700, repeatedChunk('p') + repeatedChunk('q'));
  putStream(17, u"compressed-part", runList({{1, 700}, {2, 0}}), 3 * kClusterBytes + 100);
  ProcessResult result = run();
  EXPECT_EQ(result.out, lines({"\\plain-part", "\\compressed-part (Entire file not written)"}));
  EXPECT_EQ(readFileBytes(out + "/plain-part"), plain);
  EXPECT_EQ(readFileBytes(out + "/compressed-part"),
            Bytes(kClusterBytes, 'p') + Bytes(kClusterBytes, 'q') + Bytes(kClusterBytes, 0));
}

// Every run with clusters is skipped by the scan, also one past the data
// size that is never read: the record copies inside are not recovered.
TEST_F(CompressedStream, RunsAreSkippedAlsoPastTheDataSize) {
  RecordBuilder inner(kFile);
  inner.fileName(kRoot, u"must-not-appear").data(text("copy"));
  Bytes copy = inner.finish();
  Bytes plain = pattern(kUnitBytes, 3);
  std::copy(copy.begin(), copy.end(), plain.begin() + 5 * kClusterBytes);
  putClusters(800, plain);
  putClusters(900, copy);
  putStream(16, u"holder", runList({{16, 800}, {1, 100}, {15, 0}}), kUnitBytes, kCompressed, 4,
            2 * kUnitBytes);
  RecordBuilder after(kFile);
  after.fileName(kRoot, u"after").data(text("x"));
  volume.putRecord(17, after.finish());
  ProcessResult result = run();
  EXPECT_EQ(result.out, lines({"\\holder", "\\after"}));
  EXPECT_EQ(readFileBytes(out + "/holder"), plain);
}

// ---- Real volumes -----------------------------------------------------------

void mustRun(const std::string& command) {
  ProcessResult result = runProgram({"sh", "-c", command});
  ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.out << result.err;
}

std::string mustOutput(const std::string& command) {
  ProcessResult result = runProgram({"sh", "-c", command});
  EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.err;
  return result.out;
}

// The four numbers of drive 0's only row of the listing.

TEST(RealCompressedVolume, RecoversFilesNtfs3gCompressed) {
  requireTool("mkntfs");
  requireTool("ntfs-3g");
  requireTool("setfattr");
  requireTool("fls");
  requireTool("istat");
  TempDir work;
  std::string source = work.file("source");
  std::string image = work.file("volume.img");
  std::string mount = work.file("mnt");
  mkdir(source.c_str(), 0755);
  mkdir(mount.c_str(), 0755);
  // Highly compressible text over several MiB; random bytes (plain units
  // and a last unit of uncompressed chunks); written zeros between text;
  // holes; random and text blocks by turns; one unit of text; exactly two
  // units.
  mustRun("cd " + source +
          " && seq 1 700000 > text.txt"
          " && head -c 3146505 /dev/urandom > random.bin"
          " && { seq 1 40000; head -c 500000 /dev/zero; seq 1 30000; } > zeros-inside.bin"
          " && truncate -s 2100000 sparse.bin"
          " && printf middle | dd of=sparse.bin bs=1 seek=1000000 conv=notrunc 2>/dev/null"
          " && printf end | dd of=sparse.bin bs=1 seek=2099997 conv=notrunc 2>/dev/null"
          " && for i in 1 2 3 4 5 6 7 8 9 10 11 12; do head -c 40000 /dev/urandom;"
          " seq $i 7000; done > mixed.bin"
          " && seq 1 2000 | head -c 5000 > small.txt"
          " && seq 1 100000 | head -c 131072 > exact.bin");
  const std::vector<std::string> files = {"text.txt",   "random.bin", "zeros-inside.bin",
                                          "sparse.bin", "mixed.bin",  "small.txt",
                                          "exact.bin"};
  mustRun("truncate -s 48M " + image + " && mkntfs -F -q -c 4096 " + image + " >/dev/null 2>&1");
  mustRun("ntfs-3g -o compression " + image + " " + mount);
  mustRun("mkdir " + mount + "/packed && setfattr -n system.ntfs_attrib_be -v 0x00000800 " + mount +
          "/packed && cd " + source +
          " && cp --sparse=never text.txt random.bin zeros-inside.bin mixed.bin small.txt"
          " exact.bin " +
          mount + "/packed/ && cp --sparse=always sparse.bin " + mount + "/packed/ ; umount " +
          mount);

  // Every file's $DATA is compressed on the volume.
  std::istringstream entries(mustOutput("fls -r -p " + image));
  std::string entry;
  size_t compressed = 0;
  while (std::getline(entries, entry)) {
    size_t tab = entry.find('\t');
    if (tab == std::string::npos || entry.find("packed/") == std::string::npos) {
      continue;
    }
    std::string inode = entry.substr(entry.find(' ') + 1, entry.find('-') - entry.find(' ') - 1);
    std::string data = mustOutput("istat " + image + " " + inode + " | grep 'Type: \\$DATA'");
    EXPECT_NE(data.find("Non-Resident, Compressed"), std::string::npos) << entry << "\n" << data;
    ++compressed;
  }
  EXPECT_EQ(compressed, files.size());

  std::vector<std::string> numbers = listedNumbers(image);
  ASSERT_EQ(numbers.size(), 4u);
  mustRun("dd if=/dev/zero of=" + image + " bs=512 count=1 conv=notrunc 2>/dev/null");
  std::string out = work.file("out");
  mkdir(out.c_str(), 0755);
  ProcessResult result =
      runTazzle({"0", numbers[0], numbers[1], numbers[2], numbers[3], out}, {image});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_NE(result.out.find("\\packed\\" + file + "\n"), std::string::npos) << result.out;
    Bytes recovered = readFileBytes(out + "/packed/" + file);
    Bytes original = readFileBytes(source + "/" + file);
    EXPECT_EQ(recovered.size(), original.size());
    EXPECT_TRUE(recovered == original);
  }
}

}  // namespace
