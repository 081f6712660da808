/*
 * Builds a small NTFS volume record by record and runs the program over it. SetUp has to come
 * first, as it creates the output directory and the root record; a test then adds records through
 * put and its two shorthands, calls run, and compares the log and the recovered content.
 */
#include "tests/support/crafted_volume.h"

#include <sys/stat.h>

using namespace crafted;

Bytes textBytes(const std::string& content) { return Bytes(content.begin(), content.end()); }

Bytes patternBytes(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    // The shift adds one for each sector passed: with seed 1, byte 0 is 1 and byte 512 is 1 + 3584
    // + 1, which is 2 in eight bits. The pattern repeats after 256 sectors.
    bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  }
  return bytes;
}

std::string recordLines(const std::vector<std::string>& records) {
  std::string log = "\n";
  for (const std::string& line : records) {
    log += line + "\n";
  }
  return log;
}

CraftedVolumeTest::CraftedVolumeTest(uint64_t sectors)
    : totalSectors(sectors),
      out(work.file("out")),
      volume(work.file("disk.img"), sectors, kFirstSector, kClusterSectors, kMftOffset) {}

void CraftedVolumeTest::SetUp() {
  mkdir(out.c_str(), 0755);
  volume.putRoot();
}

void CraftedVolumeTest::put(uint64_t record, const RecordBuilder& builder) const {
  volume.putRecord(record, builder.finish());
}

void CraftedVolumeTest::putFile(uint64_t record, uint64_t parent, const std::u16string& name,
                                const std::string& content) const {
  RecordBuilder file(kFile);
  file.fileName(parent, name).data(textBytes(content));
  put(record, file);
}

void CraftedVolumeTest::putDirectory(uint64_t record, uint64_t parent,
                                     const std::u16string& name) const {
  RecordBuilder directory(kDirectory);
  directory.fileName(parent, name);
  put(record, directory);
}

ProcessResult CraftedVolumeTest::run(uint64_t end) const {
  return runTazzle(volume.arguments(out, end != 0 ? end : totalSectors), {volume.path()});
}

// A file that is missing reads as an empty string, so an expected empty content does not prove
// that the file exists.
std::string CraftedVolumeTest::content(const std::string& path) const {
  Bytes bytes = readFileBytes(out + "/" + path);
  return std::string(bytes.begin(), bytes.end());
}
