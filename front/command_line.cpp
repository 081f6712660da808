#include "front/command_line.h"

#include <cstdio>

#include "platform/platform.h"
#include "recover/error_text.h"
#include "recover/partition.h"
#include "recover/scan.h"
#include "survey/listing.h"

namespace {

const char kBanner[] = "Tazzle (NTFS) Version 0.7\n\n";

// Eleven lines of 69 characters each.
const char kUsage[] =
    "Recovers an NTFS partition with a corrupted MFT.                     \n"
    "                                                                     \n"
    "Usage: tazzle drive start end cluster mft [outdir]                   \n"
    "                                                                     \n"
    "  drive:     Physical drive number.                                  \n"
    "  start:     First sector of partition.                              \n"
    "  end:       Last sector of partition.                               \n"
    "  cluster:   Cluster size for the partition (in sectors).            \n"
    "  mft:       Offset from beginning of partition to MFT (in sectors). \n"
    "  outdir:    Output directory (optional).                            \n"
    "                                                                     \n";

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* skipSpaceAndSign(const char* text, bool* negative) {
  while (isSpace(*text)) {
    ++text;
  }
  *negative = *text == '-';
  if (*text == '+' || *text == '-') {
    ++text;
  }
  return text;
}

char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

uint32_t convertDecimal(const char* text) {
  bool negative = false;
  text = skipSpaceAndSign(text, &negative);
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint32_t>(*text - '0');
  }
  return negative ? 0u - value : value;
}

bool isWrittenNumber(const char* text) {
  bool negative = false;
  text = skipSpaceAndSign(text, &negative);
  return *text >= '0' && *text <= '9';
}

int runTazzle(int argc, char** argv) {
  if (argc < 2) {
    return listDrives();
  }
  int first = 1;
  const char* option = argv[1];
  if (option[0] == '-' || option[0] == '/') {
    if (option[1] == 0) {
      first = 2;
    } else if (lowerCase(option[1]) == 'h') {
      printf("%s%s", kBanner, kUsage);
      return 2;
    } else {
      printf("tazzle: invalid option '%c'\n", option[1]);
      return listDrives();
    }
  }
  Partition* partition = createPartition();
  if (partition == nullptr) {
    printf("tazzle: Out of Memory.\n");
    return 1;
  }
  if (first + 5 > argc) {
    printf("tazzle: invalid option(s).\n");
    destroyPartition(partition);
    return 2;
  }
  uint8_t drive = static_cast<uint8_t>(convertDecimal(argv[first]));
  partition->firstSector = convertDecimal(argv[first + 1]);
  partition->endSector = convertDecimal(argv[first + 2]);
  partition->clusterSectors = static_cast<uint8_t>(convertDecimal(argv[first + 3]));
  partition->mftOffset = convertDecimal(argv[first + 4]);
  // A volume without a partition table starts at sector 0, written as a
  // number; a start that is no number at all stays invalid.
  bool startValid = partition->firstSector != 0 || isWrittenNumber(argv[first + 1]);
  if (!startValid || partition->endSector == 0 || partition->clusterSectors == 0 ||
      partition->mftOffset == 0) {
    printf("tazzle: invalid option(s).\n");
    destroyPartition(partition);
    return 2;
  }
  if (first + 5 < argc) {
    SetCurrentDirectoryA(argv[first + 5]);
  }
  HANDLE device = openDrive(drive);
  if (device == INVALID_HANDLE_VALUE) {
    printf("tazzle: Can't open drive %d.\n", static_cast<int>(drive));
    destroyPartition(partition);
    return 2;
  }
  cacheDriveReads(device);
  int exitCode = 0;
  if (scanPartition(*partition, device) != 1) {
    printf("tazzle: ");
    printLastError();
    fputc('\n', stdout);
    exitCode = 2;
  }
  // Everything is released before the end, so that a leak checker sees
  // only real leaks.
  destroyPartition(partition);
  cacheDriveReads(nullptr);
  CloseHandle(device);
  return exitCode;
}
