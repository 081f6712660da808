// Times the recovery of N files of one name in one directory (orphans that
// all land in the output root: index.js, desktop.ini), for several N: the
// seconds per thousand files stay level when a taken name's next suffix is
// found in constant time, and grow with N when each file tries .0, .1, ...
// from the start.
//
//   same_names_bench [N ...]     (default: 2500 5000 10000 20000)
//
// Each N is a crafted image of N file records (MFT records from sector 16,
// 4096-byte clusters), recovered in-process into a scratch directory with
// the log sent to /dev/null; one line per N on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "record_bytes.h"
#include "recover/partition.h"
#include "recover/scan.h"

namespace {

constexpr uint32_t kMftOffset = 16;
constexpr uint64_t kRootRecord = 5;

// One in-use file record of 1024 bytes: $FILE_NAME "index.js" under the
// root and a resident $DATA, its update sequence applied.
void fileRecord(uint8_t* record, uint32_t number) {
  memset(record, 0, 1024);
  memcpy(record, "FILE", 4);
  put16(record, 0x04, 0x30);  // update sequence array
  put16(record, 0x06, 3);
  put16(record, 0x10, 1);
  put16(record, 0x12, 1);
  put16(record, 0x14, 0x38);  // first attribute
  put16(record, 0x16, 1);     // in use
  put32(record, 0x1C, 1024);
  put32(record, 0x2C, number);
  const char16_t name[] = u"index.js";
  uint32_t nameUnits = 8;
  // $FILE_NAME, resident: header of 0x18, value of 0x42 + the name.
  uint8_t* attribute = record + 0x38;
  uint32_t valueLength = 0x42 + 2 * nameUnits;
  uint32_t length = (0x18 + valueLength + 7) & ~7u;
  put32(attribute, 0x00, 0x30);
  put32(attribute, 0x04, length);
  put32(attribute, 0x10, valueLength);
  put16(attribute, 0x14, 0x18);
  uint8_t* value = attribute + 0x18;
  put32(value, 0x00, kRootRecord);
  put16(value, 0x06, 1);
  value[0x40] = static_cast<uint8_t>(nameUnits);
  value[0x41] = 1;  // Win32
  for (uint32_t i = 0; i < nameUnits; ++i) {
    put16(value, 0x42 + 2 * i, name[i]);
  }
  // $DATA, resident: the record's number as text.
  attribute += length;
  char content[16];
  int contentLength = snprintf(content, sizeof content, "%u", number);
  uint32_t dataLength = (0x18 + static_cast<uint32_t>(contentLength) + 7) & ~7u;
  put32(attribute, 0x00, 0x80);
  put32(attribute, 0x04, dataLength);
  put32(attribute, 0x10, static_cast<uint32_t>(contentLength));
  put16(attribute, 0x14, 0x18);
  memcpy(attribute + 0x18, content, static_cast<size_t>(contentLength));
  attribute += dataLength;
  put32(attribute, 0, 0xFFFFFFFF);
  put32(record, 0x18, static_cast<uint32_t>(attribute + 8 - record));
  // The update sequence: each sector's last two bytes move to the array.
  put16(record, 0x30, 1);
  for (int sector = 0; sector < 2; ++sector) {
    size_t last = 510 + 512 * static_cast<size_t>(sector);
    record[0x32 + 2 * sector] = record[last];
    record[0x33 + 2 * sector] = record[last + 1];
    put16(record, last, 1);
  }
}

// Seconds of one recovery of `files` same-name files.
double timeRecovery(uint32_t files, const std::string& scratch) {
  std::string image = scratch + "/same.img";
  uint64_t endSector = kMftOffset + 2 * (static_cast<uint64_t>(files) + 16) + 64;
  std::vector<uint8_t> bytes(endSector * 512, 0);
  for (uint32_t i = 0; i < files; ++i) {
    uint32_t number = 16 + i;
    fileRecord(bytes.data() + (kMftOffset + 2 * static_cast<uint64_t>(number)) * 512, number);
  }
  FILE* out = fopen(image.c_str(), "wb");
  if (out == nullptr || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
    perror(image.c_str());
    exit(2);
  }
  fclose(out);
  std::string outdir = scratch + "/out";
  std::string cleanup = "rm -rf '" + outdir + "' && mkdir '" + outdir + "'";
  if (system(cleanup.c_str()) != 0) {
    exit(2);
  }
  setenv("TAZZLE_DRIVES", image.c_str(), 1);
  Partition* partition = createPartition();
  partition->firstSector = 0;
  partition->endSector = static_cast<uint32_t>(endSector);
  partition->clusterSectors = 8;
  partition->mftOffset = kMftOffset;
  HANDLE drive = openDrive(0);
  OutputDirectory* output = openOutputRoot(outdir.c_str());
  if (drive == INVALID_HANDLE_VALUE || output == nullptr) {
    fprintf(stderr, "cannot open the image or the output directory\n");
    exit(2);
  }
  cacheDriveReads(drive);
  auto start = std::chrono::steady_clock::now();
  int result = scanPartition(*partition, drive, output);
  fflush(stdout);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cacheDriveReads(nullptr);
  CloseHandle(drive);
  closeOutputDirectory(output);
  destroyPartition(partition);
  if (result != 1) {
    fprintf(stderr, "the recovery stopped\n");
    exit(2);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> counts;
  for (int i = 1; i < argc; ++i) {
    counts.push_back(static_cast<uint32_t>(strtoul(argv[i], nullptr, 10)));
  }
  if (counts.empty()) {
    counts = {2500, 5000, 10000, 20000};
  }
  char scratch[] = "/tmp/tazzle-bench-XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    perror("scratch directory");
    return 2;
  }
  // The log goes nowhere; the figures go to standard error's copy.
  int figures = dup(STDOUT_FILENO);
  if (freopen("/dev/null", "w", stdout) == nullptr || figures < 0) {
    return 2;
  }
  FILE* report = fdopen(figures, "w");
  for (uint32_t files : counts) {
    double seconds = timeRecovery(files, scratch);
    fprintf(report, "%u files of one name: %.3f s, %.3f s per 1000\n", files, seconds,
            seconds * 1000 / files);
    fflush(report);
  }
  std::string cleanup = std::string("rm -rf ") + scratch;
  return system(cleanup.c_str()) == 0 ? 0 : 2;
}
