#include "front/command_line.h"

#include <cstdio>
#include <cstring>

#include "front/summary.h"
#include "platform/platform.h"
#include "recover/error_text.h"
#include "recover/partition.h"
#include "recover/run_control.h"
#include "recover/scan.h"
#include "survey/drive_sectors.h"
#include "survey/find_volumes.h"
#include "survey/listing.h"
#include "survey/number_check.h"

namespace {

const char kBanner[] = "Tazzle (NTFS) Version 0.7\n\n";

// Twenty-two lines of 69 characters each.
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
    "                                                                     \n"
    "Or:    tazzle --find drive [first last]                              \n"
    "                                                                     \n"
    "  --find:    Searches the drive (or its sectors first to last) for   \n"
    "             NTFS volumes and prints the four numbers of each.       \n"
    "                                                                     \n"
    "Or:    tazzle --from sector drive start end cluster mft [outdir]     \n"
    "                                                                     \n"
    "  --from:    Goes on with a scan that ended early from this sector.  \n"
    "  --deleted: Before drive: also recovers the deleted files and       \n"
    "             directories, after the others, into outdir's [deleted]. \n"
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

// Tells on standard error how a run that ended early goes on: the same
// command line with --from and the sector.
void printContinuation(uint64_t sector, char** arguments, int count) {
  fprintf(stderr, "tazzle: to go on: tazzle --from %llu", static_cast<unsigned long long>(sector));
  for (int i = 0; i < count; ++i) {
    bool blank = false;
    for (const char* c = arguments[i]; *c != 0; ++c) {
      blank = blank || *c == ' ' || *c == '\t';
    }
    fprintf(stderr, blank ? " \"%s\"" : " %s", arguments[i]);
  }
  fprintf(stderr, "\n");
  fflush(stderr);
}

char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The --find mode: the drive, then optionally the first sector and the one
// after the last.
int runFind(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    printf("tazzle: invalid option(s).\n");
    return 2;
  }
  uint8_t drive = static_cast<uint8_t>(convertDecimal(argv[2]));
  uint64_t first = 0;
  uint64_t limit = 0;
  if (argc == 5) {
    if (!isWrittenNumber(argv[3]) || !isWrittenNumber(argv[4]) ||
        !convertSectorNumber(argv[3], &first) || !convertSectorNumber(argv[4], &limit)) {
      printf("tazzle: first and last must be sector numbers from 0 to %llu.\n",
             static_cast<unsigned long long>(kMaxSectorNumber));
      return 2;
    }
    if (first >= limit) {
      printf("tazzle: first (%s) must lie below last (%s).\n", argv[3], argv[4]);
      return 2;
    }
  }
  HANDLE device = openDrive(drive);
  if (device == INVALID_HANDLE_VALUE) {
    printf("tazzle: Can't open drive %d.\n", static_cast<int>(drive));
    return 2;
  }
  int exitCode = findVolumes(device, drive, argc == 3, first, limit);
  CloseHandle(device);
  return exitCode;
}

// The largest cluster NTFS makes: 2 MiB.
constexpr uint64_t kMaxClusterBytes = uint64_t{kMaxClusterSectors} * kSectorSize;

// The numbers of a recovery run as the command line gives them, counted in
// the drive's own sectors.
struct RunNumbers {
  uint8_t drive;
  uint64_t start;
  uint64_t end;
  uint64_t cluster;
  uint64_t mft;
};

// Converts the five numbers, each as convertSectorNumber reads it; the
// drive number as convertDecimal does, keeping its low 8 bits. False, with
// a message printed, when one does not fit, when start is no number, when
// end, cluster or mft is 0, when cluster is no power of two up to 4096, or
// when start does not lie below end.
bool readRunNumbers(char** values, RunNumbers* numbers) {
  numbers->drive = static_cast<uint8_t>(convertDecimal(values[0]));
  const char* names[] = {"start", "end", "cluster", "mft"};
  uint64_t* fields[] = {&numbers->start, &numbers->end, &numbers->cluster, &numbers->mft};
  for (int i = 0; i < 4; ++i) {
    if (!convertSectorNumber(values[i + 1], fields[i])) {
      printf("tazzle: %s is out of range (0 to %llu).\n", names[i],
             static_cast<unsigned long long>(kMaxSectorNumber));
      return false;
    }
  }
  // A volume without a partition table starts at sector 0, written as a
  // number; a start that is no number at all stays invalid.
  bool startValid = numbers->start != 0 || isWrittenNumber(values[1]);
  if (!startValid || numbers->end == 0 || numbers->cluster == 0 || numbers->mft == 0) {
    printf("tazzle: invalid option(s).\n");
    return false;
  }
  if ((numbers->cluster & (numbers->cluster - 1)) != 0 || numbers->cluster > kMaxClusterSectors) {
    printf("tazzle: cluster must be a power of two from 1 to %llu sectors.\n",
           static_cast<unsigned long long>(kMaxClusterSectors));
    return false;
  }
  if (numbers->start >= numbers->end) {
    printf("tazzle: start (%s) must lie below end (%s).\n", values[1], values[2]);
    return false;
  }
  return true;
}

// Fills the partition from the numbers in sectors of `sectorBytes`, taking
// them to the 512-byte units the recovery counts in. False, with a message
// printed, when a cluster is more than 2 MiB, or when a sector the run
// would start from (start, and start + mft) lies at or past byte 2^63 of
// the drive; an end past it is taken as reaching it.
bool fillPartition(const RunNumbers& numbers, uint32_t sectorBytes, Partition* partition) {
  uint64_t scale = sectorBytes / kSectorSize;
  if (numbers.cluster * sectorBytes > kMaxClusterBytes) {
    printf("tazzle: cluster must be at most 2 MiB: %llu sectors of %u bytes.\n",
           static_cast<unsigned long long>(kMaxClusterBytes / sectorBytes),
           static_cast<unsigned>(sectorBytes));
    return false;
  }
  uint64_t driveSectors = kSectorLimit / scale;  // sectors of the drive below byte 2^63
  if (numbers.start >= driveSectors || numbers.mft >= driveSectors - numbers.start) {
    printf("tazzle: %s lies past byte 2^63 of the drive (sector %llu of %u bytes).\n",
           numbers.start >= driveSectors ? "start" : "start + mft",
           static_cast<unsigned long long>(driveSectors), static_cast<unsigned>(sectorBytes));
    return false;
  }
  uint64_t end = numbers.end < driveSectors ? numbers.end : driveSectors;
  partition->firstSector = numbers.start * scale;
  partition->endSector = end * scale;
  partition->clusterSectors = static_cast<uint32_t>(numbers.cluster * scale);
  partition->mftOffset = numbers.mft * scale;
  partition->sectorBytes = sectorBytes;
  return true;
}

}  // namespace

bool convertSectorNumber(const char* text, uint64_t* value) {
  bool negative = false;
  text = skipSpaceAndSign(text, &negative);
  uint64_t number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (number > (kMaxSectorNumber - digit) / 10) {
      return false;
    }
    number = number * 10 + digit;
  }
  if (negative && number != 0) {
    return false;
  }
  *value = number;
  return true;
}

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

namespace {

// Takes every "--deleted" that stands first, moving the arguments on past
// it; true when there was one.
bool takeDeletedOption(int& argc, char**& argv) {
  bool taken = false;
  while (argc >= 2 && strcmp(argv[1], "--deleted") == 0) {
    taken = true;
    ++argv;
    --argc;
  }
  return taken;
}

// A log that can't be written: said once, on standard error, since
// standard output is where the log goes. The exit code of the run.
int reportLogFailure() {
  static bool reported = false;
  if (reported) {
    return 2;
  }
  reported = true;
  SetLastError(logFailureReason());
  fprintf(stderr, "tazzle: Can't write the log: ");
  printLastErrorToStandardError();
  fputc('\n', stderr);
  return 2;
}

int runMode(int argc, char** argv);

}  // namespace

int runTazzle(int argc, char** argv) {
  // Standard streams that are closed get the null device, before any file
  // is opened: the drive must never become standard output.
  openClosedStandardStreams();
  int exitCode = runMode(argc, argv);
  flushLog();
  if (logFailed()) {
    return reportLogFailure();
  }
  return exitCode;
}

namespace {

int runMode(int argc, char** argv) {
  // "--from SECTOR" before the drive: a scan of the same partition that
  // goes on where an earlier one ended.
  bool resuming = false;
  uint64_t from = 0;
  bool deleted = takeDeletedOption(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "--from") == 0) {
    if (argc < 4 || !isWrittenNumber(argv[2]) || !convertSectorNumber(argv[2], &from)) {
      printf("tazzle: invalid option(s).\n");
      return 2;
    }
    resuming = true;
    argv += 2;
    argc -= 2;
  }
  deleted = takeDeletedOption(argc, argv) || deleted;
  if (argc < 2) {
    if (deleted) {
      printf("tazzle: invalid option(s).\n");
      return 2;
    }
    return listDrives();
  }
  int first = 1;
  const char* option = argv[1];
  if (strcmp(option, "--find") == 0) {
    if (resuming || deleted) {
      printf("tazzle: invalid option(s).\n");
      return 2;
    }
    return runFind(argc, argv);
  }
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
  RunNumbers numbers;
  if (first + 5 > argc) {
    printf("tazzle: invalid option(s).\n");
    destroyPartition(partition);
    return 2;
  }
  if (!readRunNumbers(argv + first, &numbers)) {
    destroyPartition(partition);
    return 2;
  }
  if (resuming && (from < numbers.start || from >= numbers.end)) {
    printf("tazzle: invalid option(s).\n");
    destroyPartition(partition);
    return 2;
  }
  // The output tree is opened once, before the drive: a directory that
  // can't take it stops the run before anything is read. Without OUTDIR it
  // is the current directory.
  const char* outputPath = first + 5 < argc ? argv[first + 5] : ".";
  OutputDirectory* output = openOutputRoot(outputPath);
  if (output == nullptr) {
    printf("tazzle: Can't enter the output directory %s: ", outputPath);
    printLastError();
    fputc('\n', stdout);
    destroyPartition(partition);
    return 2;
  }
  HANDLE device = openDrive(numbers.drive);
  if (device == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_NOT_A_DRIVE) {
      printf("tazzle: Can't open drive %d: ", static_cast<int>(numbers.drive));
      printLastError();
      printf(".\n");
    } else {
      printf("tazzle: Can't open drive %d.\n", static_cast<int>(numbers.drive));
    }
    closeOutputDirectory(output);
    destroyPartition(partition);
    return 2;
  }
  if (outputIsOnDrive(output, device, numbers.drive)) {
    // Written there, the output would overwrite what is being recovered.
    printf("tazzle: The output directory %s lies on drive %d, the drive being read.\n", outputPath,
           static_cast<int>(numbers.drive));
    closeOutputDirectory(output);
    destroyPartition(partition);
    CloseHandle(device);
    return 2;
  }
  if (!fillPartition(numbers, findSectorBytes(device), partition)) {
    closeOutputDirectory(output);
    destroyPartition(partition);
    CloseHandle(device);
    return 2;
  }
  partition->recoverDeleted = deleted;
  // Records are as large as the boot sector says, when it still does.
  readRecordSize(*partition, device);
  cacheDriveReads(device);
  warnOfWrongNumbers(device, numbers.drive, partition->firstSector, partition->endSector,
                     partition->clusterSectors, partition->mftOffset);
  // --from and the sector a run that ends early names count in the drive's
  // own sectors, as the other numbers do; the scan counts in 512 bytes.
  uint32_t scale = findSectorBytes(device) / kSectorSize;
  scale = scale == 0 ? 1 : scale;
  partition->resuming = resuming;
  partition->fromSector = static_cast<uint32_t>(from * scale);
  partition->resumeSector = UINT64_MAX;
  watchInterruptions();
  uint64_t start = monotonicMilliseconds();
  int exitCode = 0;
  bool endedEarly = scanPartition(*partition, device, output) != 1;
  if (endedEarly && GetLastError() == kRunInterrupted) {
    // A signal, or a log that can no longer be written: the last line
    // says where the scan stood, on standard error too when the log can't.
    unsigned long long sector = static_cast<unsigned long long>(partition->resumeSector / scale);
    printf("tazzle: interrupted at sector %llu\n", sector);
    flushLog();
    if (logFailed()) {
      reportLogFailure();
      fprintf(stderr, "tazzle: interrupted at sector %llu\n", sector);
    }
    exitCode = 2;
  } else if (endedEarly && !logFailed()) {
    printf("tazzle: ");
    printLastError();
    fputc('\n', stdout);
    exitCode = 2;
  }
  fflush(stdout);
  printSummary(*partition, start);
  // Ended in the pass over deleted records, the live tree is whole: there
  // is nothing to go on with.
  if (endedEarly && partition->resumeSector != UINT64_MAX && !partition->inDeletedPass) {
    printContinuation(partition->resumeSector / scale, argv + first,
                      argc - first < 6 ? argc - first : 6);
  }
  if (!runWasWhole(*partition)) {
    exitCode = 2;
  }
  // Everything is released before the end, so that a leak checker sees
  // only real leaks.
  destroyPartition(partition);
  cacheDriveReads(nullptr);
  CloseHandle(device);
  closeOutputDirectory(output);
  return exitCode;
}

}  // namespace
