// Files compressed by WOF: crafted records with a sparse unnamed $DATA, the
// reparse point and a WofCompressedData stream, for every algorithm, with
// chunks from the tests' encoders and from a real compressor (wimcapture),
// stored chunks, a resident stream, a table of u64s, and damaged chunks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/crafted_volume.h"
#include "tests/support/wof_encoders.h"

namespace {

using namespace crafted;

constexpr uint64_t kTotalSectors = 16384;
constexpr uint64_t kPastTheDisk = 100000;

Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// Bytes that do not compress.
Bytes randomBytes(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t state = seed * 747796405u + 2891336453u;
  for (uint8_t& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

uint64_t clustersOf(uint64_t bytes) { return (bytes + kClusterBytes - 1) / kClusterBytes; }

std::string narrow(const std::u16string& name) { return std::string(name.begin(), name.end()); }

class WofFiles : public CraftedVolumeTest {
 protected:
  WofFiles() : CraftedVolumeTest(kTotalSectors) {}

  // A WOF file of `size` bytes: the sparse unnamed $DATA, then the stream
  // (its runs as given, or resident when `runs` is empty and `resident`),
  // then the reparse point.
  void putWofFile(uint64_t record, const std::u16string& name, uint64_t size, uint32_t algorithm,
                  const Bytes& stream, const Bytes& runs, bool resident = false,
                  bool withStream = true) const {
    RecordBuilder file(kFile);
    file.fileName(kRoot, name);
    uint64_t clusters = clustersOf(size);
    file.nonResident(0x80, clusters == 0 ? Bytes{} : runList({{clusters, 0}}), size);
    if (withStream && resident) {
      file.resident(0x80, stream, u"WofCompressedData");
    } else if (withStream) {
      file.nonResident(0x80, runs, stream.size(), u"WofCompressedData");
    }
    file.resident(0xC0, wofReparseValue(algorithm));
    put(record, file);
  }

  // The stream in consecutive clusters from `lcn`, and its run list.
  Bytes placeStream(uint64_t lcn, Bytes stream) const {
    uint64_t clusters = clustersOf(stream.size());
    stream.resize(clusters * kClusterBytes, 0);
    volume.putCluster(lcn, stream);
    return runList({{clusters, static_cast<int64_t>(lcn)}});
  }
};

const char* const kAlgorithmNames[] = {"xpress4k", "lzx", "xpress8k", "xpress16k"};

// Every algorithm, a last chunk cut short, a chunk stored as it is (random
// bytes do not compress), each byte as the file held it.
TEST_F(WofFiles, EveryAlgorithmDecompressesChunkByChunk) {
  std::vector<std::string> lines;
  std::vector<Bytes> contents;
  uint64_t lcn = 100;
  for (uint32_t algorithm = 0; algorithm < 4; ++algorithm) {
    uint32_t chunk = wofChunkBytes(algorithm);
    Bytes content = sampleContent(2 * chunk, algorithm + 10) + randomBytes(chunk, 3) +
                    sampleContent(chunk / 2 + 77, algorithm + 20);
    std::vector<Bytes> chunks = wofChunks(content, algorithm);
    ASSERT_EQ(chunks.size(), 4u);
    ASSERT_EQ(chunks[2].size(), chunk);  // stored as it is
    ASSERT_LT(chunks[0].size(), chunk);
    Bytes stream = wofStream(chunks);
    std::u16string name(kAlgorithmNames[algorithm],
                        kAlgorithmNames[algorithm] + strlen(kAlgorithmNames[algorithm]));
    putWofFile(16 + algorithm, name, content.size(), algorithm, stream, placeStream(lcn, stream));
    lcn += clustersOf(stream.size()) + 1;
    lines.push_back("\\" + narrow(name));
    contents.push_back(content);
  }
  // One chunk, its stream resident in the record.
  Bytes small = textBytes("a small file, compressed all the same, a small file, compressed");
  Bytes smallStream = wofStream(wofChunks(small, 0));
  putWofFile(20, u"resident", small.size(), 0, smallStream, Bytes{}, true);
  lines.push_back("\\resident");
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, recordLines(lines));
  for (uint32_t algorithm = 0; algorithm < 4; ++algorithm) {
    SCOPED_TRACE(kAlgorithmNames[algorithm]);
    EXPECT_TRUE(readFileBytes(out + "/" + kAlgorithmNames[algorithm]) == contents[algorithm]);
  }
  EXPECT_EQ(readFileBytes(out + "/resident"), small);
}

// The chunks of a real compressor: wimcapture's WIM resources have the
// layout of WofCompressedData. Code with E8 calls (an ELF binary), text,
// and random bytes (stored chunks).
TEST_F(WofFiles, ChunksOfARealCompressor) {
  Bytes program = readFileBytes("/bin/ls");
  ASSERT_GT(program.size(), 65536u);
  program.resize(120000);
  Bytes content = program + sampleContent(70001, 5) + randomBytes(40000, 9);
  std::vector<std::string> lines;
  uint64_t lcn = 100;
  for (uint32_t algorithm = 0; algorithm < 4; ++algorithm) {
    SCOPED_TRACE(kAlgorithmNames[algorithm]);
    Bytes stream = wimcaptureStream(content, algorithm, work.path());
    ASSERT_FALSE(stream.empty());
    ASSERT_LT(stream.size(), content.size());
    std::u16string name(kAlgorithmNames[algorithm],
                        kAlgorithmNames[algorithm] + strlen(kAlgorithmNames[algorithm]));
    putWofFile(16 + algorithm, name, content.size(), algorithm, stream, placeStream(lcn, stream));
    lcn += clustersOf(stream.size()) + 1;
    lines.push_back("\\" + narrow(name));
  }
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, recordLines(lines));
  for (const char* name : kAlgorithmNames) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(readFileBytes(out + "/" + name) == content);
  }
}

// A chunk that does not decompress, a table entry that leads past the
// stream (its chunk and the next), clusters of the stream that can't be read,
// a stream that is missing: zeros in their place, the rest of the file
// whole, and the line counts them. An algorithm never seen gives the file up.
TEST_F(WofFiles, DamagedChunksAreZerosAndCounted) {
  Bytes content = sampleContent(6 * 4096, 30);
  std::vector<Bytes> chunks = wofChunks(content, 0);
  ASSERT_EQ(chunks.size(), 6u);
  auto zerosFor = [&content](std::vector<size_t> damaged) {
    Bytes expected = content;
    for (size_t chunk : damaged) {
      std::fill(expected.begin() + static_cast<std::ptrdiff_t>(chunk * 4096),
                expected.begin() + static_cast<std::ptrdiff_t>(chunk * 4096 + 4096), 0);
    }
    return expected;
  };

  std::vector<Bytes> zeroed = chunks;
  std::fill(zeroed[1].begin(), zeroed[1].end(), 0);  // a table of no codes
  Bytes undecodable = wofStream(zeroed);
  putWofFile(16, u"undecodable", content.size(), 0, undecodable, placeStream(100, undecodable));

  Bytes pastTheEnd = wofStream(chunks);
  pastTheEnd[4 * 3] = 0xFF;  // the start of chunk 4: far past the stream
  pastTheEnd[4 * 3 + 3] = 0x7F;
  putWofFile(17, u"past-the-end", content.size(), 0, pastTheEnd, placeStream(200, pastTheEnd));

  // The stream's first cluster holds the table and the first chunks; its
  // second lies past the disk.
  Bytes unreadable = wofStream(chunks);
  ASSERT_GT(unreadable.size(), kClusterBytes);
  volume.putCluster(300, Bytes(unreadable.begin(), unreadable.begin() + kClusterBytes));
  uint64_t rest = clustersOf(unreadable.size()) - 1;
  putWofFile(18, u"unreadable", content.size(), 0, unreadable,
             runList({{1, 300}, {rest, static_cast<int64_t>(kPastTheDisk - 300)}}));
  // From the first chunk that reaches into the second cluster on, all are
  // damaged.
  size_t firstCut = chunks.size();
  uint64_t chunkEnd = 4 * 5;  // behind the table
  for (size_t i = 0; i < chunks.size(); ++i) {
    chunkEnd += chunks[i].size();
    if (chunkEnd > kClusterBytes) {
      firstCut = i;
      break;
    }
  }
  ASSERT_GT(firstCut, 0u);
  ASSERT_LT(firstCut, 5u);

  putWofFile(19, u"no-stream", content.size(), 0, Bytes{}, Bytes{}, false, false);
  Bytes stream = wofStream(chunks);
  putWofFile(20, u"unknown-algorithm", content.size(), 7, stream, placeStream(400, stream));

  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 2);  // files kept with damage
  EXPECT_NE(result.err.find(", 4 files with damage, 0 entries given up\n"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.out, recordLines({"\\undecodable (1 damaged chunk written as zeros)",
                                     "\\past-the-end (2 damaged chunks written as zeros)",
                                     "\\unreadable (" + std::to_string(6 - firstCut) +
                                         " damaged chunks written as zeros)",
                                     "\\no-stream (6 damaged chunks written as zeros)",
                                     "\\unknown-algorithm (NTFS feature not implemented)"}));
  EXPECT_TRUE(readFileBytes(out + "/undecodable") == zerosFor({1}));
  EXPECT_TRUE(readFileBytes(out + "/past-the-end") == zerosFor({3, 4}));
  std::vector<size_t> cut;
  for (size_t i = firstCut; i < 6; ++i) {
    cut.push_back(i);
  }
  EXPECT_TRUE(readFileBytes(out + "/unreadable") == zerosFor(cut));
  EXPECT_EQ(readFileBytes(out + "/no-stream"), Bytes(content.size(), 0));
}

// A file over 4 GiB: the table holds u64s. Only its first chunks are on the
// volume (the table's far part lies in a sparse run, so their ends can't be
// read past the third); the rest comes back as a hole of zeros.
TEST_F(WofFiles, FilesOverFourGigabytesHaveAWideTable) {
  uint64_t size = (uint64_t{1} << 32) + 100;
  uint64_t chunks = size / 4096 + 1;
  uint64_t tableBytes = (chunks - 1) * 8;
  Bytes content = sampleContent(3 * 4096, 40);
  std::vector<Bytes> packed = wofChunks(content, 0);
  Bytes table(kClusterBytes, 0);
  uint64_t end = 0;
  for (size_t i = 0; i < 3; ++i) {
    end += packed[i].size();
    for (int b = 0; b < 8; ++b) {
      table[8 * i + b] = static_cast<uint8_t>(end >> (8 * b));
    }
  }
  ASSERT_EQ(tableBytes % kClusterBytes, 0u);
  uint64_t tableClusters = tableBytes / kClusterBytes;
  Bytes data = packed[0] + packed[1] + packed[2];
  volume.putCluster(100, table);
  placeStream(200, data);
  Bytes streamRuns = runList({{1, 100}, {tableClusters - 1, 0}, {clustersOf(data.size()), 100}});
  putWofFile(16, u"huge", size, 0, Bytes(tableBytes + data.size(), 0), streamRuns);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 2);  // a file kept with damage
  EXPECT_EQ(result.out, recordLines({"\\huge (" + std::to_string(chunks - 3) +
                                     " damaged chunks written as zeros)"}));
  struct stat info;
  ASSERT_EQ(stat((out + "/huge").c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), size);
  EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, uint64_t{1} << 20);
  FILE* in = fopen((out + "/huge").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  Bytes head(4 * 4096);
  ASSERT_EQ(fread(head.data(), 1, head.size(), in), head.size());
  fclose(in);
  EXPECT_TRUE(head == content + Bytes(4096, 0));
}

}  // namespace
