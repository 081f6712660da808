#include "survey/listing.h"

#include <cstdio>
#include <cstring>

#include "ntfs/byte_view.h"
#include "survey/drive_sectors.h"
#include "survey/gpt.h"

namespace {

// Partition table sector: the master boot record or an extended boot record.
constexpr uint32_t kEntriesOffset = 0x1BE;  // four entries of 16 bytes
constexpr uint32_t kEntrySize = 16;
constexpr uint32_t kEntryCount = 4;
constexpr uint32_t kSignatureOffset = 0x1FE;  // u16 0xAA55
constexpr uint16_t kTableSignature = 0xAA55;

// Partition entry, from the entry's first byte.
constexpr uint32_t kEntryType = 0x04;         // u8: 0 empty, 0x05/0x0F extended
constexpr uint32_t kEntryFirstSector = 0x08;  // u32
constexpr uint32_t kEntrySectorCount = 0x0C;  // u32
constexpr uint8_t kTypeEmpty = 0x00;
constexpr uint8_t kTypeExtended = 0x05;
constexpr uint8_t kTypeExtendedLba = 0x0F;
constexpr uint8_t kTypeGptProtective = 0xEE;  // in the master boot record: a GUID partition table

// NTFS boot sector.
constexpr uint32_t kOemIdOffset = 0x03;  // 8 bytes "NTFS    "
constexpr char kNtfsOemId[] = "NTFS    ";
constexpr uint32_t kOemIdLength = 8;
constexpr uint32_t kBytesPerSectorOffset = 0x0B;  // u16
constexpr uint32_t kClusterSectorsOffset = 0x0D;  // u8, or 2^-n for a value above 0x80
constexpr uint32_t kTotalSectorsOffset = 0x28;    // u64, the volume's sectors less one
constexpr uint32_t kMftClusterOffset = 0x30;      // u64, the MFT's first cluster

// The largest cluster NTFS makes: 2 MiB.
constexpr uint64_t kMaxClusterBytes = uint64_t{1} << 21;

// MBR numbers are 32-bit: an entry that reaches past this sector says more
// than most systems read from it.
constexpr uint64_t kMbrSectorReach = uint64_t{1} << 32;

struct PartitionEntry {
  uint8_t type;
  uint32_t firstSector;
  uint32_t sectorCount;
};

bool isNtfsBootSector(ByteView boot) {
  return boot.has(kOemIdOffset, kOemIdLength) &&
         memcmp(boot.bytes + kOemIdOffset, kNtfsOemId, kOemIdLength) == 0;
}

// The first two columns of a row, whole.
void printRowStart(uint64_t firstSector, uint64_t endSector) {
  printf("    %-15llu %-15llu ", static_cast<unsigned long long>(firstSector),
         static_cast<unsigned long long>(endSector));
}

// The first two columns of a GPT entry's row: its first sector and one past
// its last, whole also when the last is the largest 64-bit number.
void printGptRowStart(uint64_t firstSector, uint64_t lastSector) {
  if (lastSector == UINT64_MAX) {
    printf("    %-15llu %-15s ", static_cast<unsigned long long>(firstSector),
           "18446744073709551616");
    return;
  }
  printRowStart(firstSector, lastSector + 1);
}

}  // namespace

bool readNtfsGeometry(ByteView boot, uint32_t sectorBytes, NtfsGeometry* geometry) {
  if (!isNtfsBootSector(boot) || !boot.has(kMftClusterOffset, 8)) {
    return false;
  }
  // A boot sector that names no size of its own counts in the drive's.
  uint32_t bootSectorBytes = boot.le16(kBytesPerSectorOffset);
  if (!isSectorSize(bootSectorBytes)) {
    bootSectorBytes = sectorBytes;
  }
  uint8_t code = boot.le8(kClusterSectorsOffset);
  uint64_t bootClusterSectors =
      code <= 0x80 ? code : uint64_t{1} << (code >= 0xE0 ? 256 - code : 32);
  uint64_t clusterBytes = bootClusterSectors * bootSectorBytes;
  if (clusterBytes == 0 || (clusterBytes & (clusterBytes - 1)) != 0 ||
      clusterBytes > kMaxClusterBytes || clusterBytes % sectorBytes != 0) {
    return false;
  }
  uint64_t mftCluster = boot.le64(kMftClusterOffset);
  uint64_t volumeSectors = boot.le64(kTotalSectorsOffset);
  if (mftCluster >= kByteLimit / clusterBytes || volumeSectors >= kByteLimit / bootSectorBytes) {
    return false;
  }
  geometry->clusterSectors = clusterBytes / sectorBytes;
  geometry->mftOffset = mftCluster * (clusterBytes / sectorBytes);
  geometry->volumeSectors = (volumeSectors + 1) * bootSectorBytes / sectorBytes;
  return true;
}

namespace {

// The last two columns of a row, from an NTFS boot sector; false, nothing
// printed, when its numbers do not describe a volume on this drive.
bool printNtfsParameters(ByteView boot, uint32_t sectorBytes) {
  NtfsGeometry geometry;
  if (!readNtfsGeometry(boot, sectorBytes, &geometry)) {
    return false;
  }
  printf("%-15llu %-15llu", static_cast<unsigned long long>(geometry.clusterSectors),
         static_cast<unsigned long long>(geometry.mftOffset));
  return true;
}

void endRow() { writeWideText(WIDE("\n")); }

// Fills `entries` from a partition table sector. Returns false when the
// sector lacks the table signature.
bool parseTable(ByteView table, PartitionEntry* entries) {
  if (table.le16(kSignatureOffset) != kTableSignature) {
    return false;
  }
  for (uint32_t i = 0; i < kEntryCount; ++i) {
    ByteView entry = table.from(kEntriesOffset + i * kEntrySize, kEntrySize);
    entries[i] = PartitionEntry{entry.le8(kEntryType), entry.le32(kEntryFirstSector),
                                entry.le32(kEntrySectorCount)};
  }
  return true;
}

// Reads and parses the table at absolute `sector`; false when it cannot be
// read or is no partition table. The sector's buffer lives only here, so a
// long chain of tables holds just the entries of each.
bool readTable(const Disk& disk, uint64_t sector, PartitionEntry* entries) {
  uint8_t buffer[kMaxSectorBytes];
  return readSector(disk, sector, buffer) &&
         parseTable(ByteView{buffer, disk.sectorBytes}, entries);
}

// The tables of one drive listed so far. A chain that comes back to one of
// them ends there, and no more than kMaxPartitionTables are listed.
struct TableWalk {
  Disk disk;
  bool gptListed;  // a protective entry has led to a GUID partition table
  uint32_t count;
  uint64_t listed[kMaxPartitionTables];

  // True when the table at `sector` is new and there is room to list it;
  // it then counts as listed.
  bool enter(uint64_t sector) {
    for (uint32_t i = 0; i < count; ++i) {
      if (listed[i] == sector) {
        return false;
      }
    }
    if (count == kMaxPartitionTables) {
      return false;
    }
    listed[count++] = sector;
    return true;
  }
};

// Where the first sector of an entry counts from:
// - in the master boot record, from the record's own sector, for partitions
//   and for the extended partition alike;
// - in an extended boot record, a partition's entry counts from that record's
//   sector, while the entry that links to the next extended boot record
//   counts from the first sector of the outermost extended partition, the one
//   the master boot record names.
struct ChainBase {
  bool inExtended;         // the table is an extended boot record
  uint64_t extendedStart;  // first sector of the outermost extended partition
};

void listTableAt(TableWalk& walk, uint64_t tableSector, ChainBase base);

// Prints a row for every used entry of the GUID partition table that the
// protective entry `entry` of the master boot record stands for, in the
// table's order. The table is listed once per drive: a further protective
// entry prints nothing, unless no table was found for the ones before it.
void listGptPartitions(TableWalk& walk, const PartitionEntry& entry) {
  if (walk.gptListed) {
    return;
  }
  uint64_t protectiveLastSector =
      entry.sectorCount == 0 ? 0 : uint64_t{entry.firstSector} + entry.sectorCount - 1;
  GptTable table;
  if (!findGptTable(walk.disk, protectiveLastSector, &table)) {
    return;
  }
  walk.gptListed = true;
  GptEntryReader reader = gptEntryReader(walk.disk, table);
  GptPartition partition;
  while (nextGptPartition(reader, &partition)) {
    if (!partition.used) {
      continue;
    }
    // A last sector below the first leaves no size, and no last sector to
    // look for a backup boot sector in.
    uint64_t sectorCount = partition.lastSector >= partition.firstSector
                               ? partition.lastSector - partition.firstSector + 1
                               : 0;
    printGptRowStart(partition.firstSector, partition.lastSector);
    probeBootSector(walk.disk, partition.firstSector, sectorCount);
  }
}

// Prints the rows of the four entries of the table at `tableSector`, the
// partitions behind an extended entry, and in the master boot record those
// of the GUID partition table behind a protective entry, in that entry's
// place. A partition that reaches past sector 2^32 is shown as its entry
// says, and a line below its row says so.
void listEntries(TableWalk& walk, uint64_t tableSector, const PartitionEntry* entries,
                 ChainBase base) {
  bool masterBootRecord = tableSector == 0 && !base.inExtended;
  for (uint32_t i = 0; i < kEntryCount; ++i) {
    const PartitionEntry& entry = entries[i];
    if (entry.type == kTypeExtended || entry.type == kTypeExtendedLba) {
      uint64_t next = (base.inExtended ? base.extendedStart : tableSector) + entry.firstSector;
      listTableAt(walk, next, ChainBase{true, base.inExtended ? base.extendedStart : next});
    } else if (entry.type == kTypeGptProtective && masterBootRecord) {
      listGptPartitions(walk, entry);
    } else if (entry.type != kTypeEmpty) {
      uint64_t firstSector = tableSector + entry.firstSector;
      uint64_t endSector = firstSector + entry.sectorCount;
      printRowStart(firstSector, endSector);
      if (probeBootSector(walk.disk, firstSector, entry.sectorCount) &&
          endSector > kMbrSectorReach) {
        printf("    (the entry reaches past sector 4294967296, the end of 32-bit numbers)\n");
      }
    }
  }
}

void listTableAt(TableWalk& walk, uint64_t tableSector, ChainBase base) {
  if (!walk.enter(tableSector)) {
    return;
  }
  PartitionEntry entries[kEntryCount];
  if (readTable(walk.disk, tableSector, entries)) {
    listEntries(walk, tableSector, entries, base);
  }
}

}  // namespace

int listDrives() {
  printf("Tazzle (NTFS) Version 0.7\n\n");
  printf(
      "    Start Sector    End Sector      Cluster Size    MFT Offset    \n"
      "==================================================================\n");
  for (uint32_t number = 0; number < 256; ++number) {
    HANDLE drive = openDrive(number);
    if (drive == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_NOT_A_DRIVE) {
        // Named as a drive, but a FIFO, a socket or a terminal: said, and
        // passed over at once.
        printf("tazzle: Can't open drive %u: Neither a disk nor a disk image file.\n",
               static_cast<unsigned>(number));
      }
      continue;
    }
    Disk disk{drive, findSectorBytes(drive)};
    if (disk.sectorBytes == kMinSectorBytes) {
      printf("\nDrive: %u\n", static_cast<unsigned>(number));
    } else {
      printf("\nDrive: %u (sectors of %u bytes)\n", static_cast<unsigned>(number),
             static_cast<unsigned>(disk.sectorBytes));
    }
    listDisk(disk);
    CloseHandle(drive);
  }
  return 2;
}

void listDrive(HANDLE drive) { listDisk(Disk{drive, findSectorBytes(drive)}); }

void listDisk(const Disk& disk) {
  uint8_t buffer[kMaxSectorBytes];
  if (!readSector(disk, 0, buffer)) {
    return;
  }
  ByteView sector{buffer, disk.sectorBytes};
  NtfsGeometry geometry;
  if (readNtfsGeometry(sector, disk.sectorBytes, &geometry)) {
    printRowStart(0, geometry.volumeSectors);
    printNtfsParameters(sector, disk.sectorBytes);
    endRow();
    return;
  }
  if (isNtfsBootSector(sector)) {
    // The boot sector counts the volume's sectors less the one at its end
    // that holds the backup boot sector; numbers that place no volume on
    // this drive leave the row at its start and end.
    printRowStart(0, sector.le64(kTotalSectorsOffset) + 1);
    endRow();
    return;
  }
  TableWalk walk{disk, false, 0, {}};
  walk.enter(0);
  PartitionEntry entries[kEntryCount];
  if (parseTable(sector, entries)) {
    listEntries(walk, 0, entries, ChainBase{false, 0});
  }
}

void listPartitionTable(HANDLE drive, uint64_t tableSector) {
  TableWalk walk{Disk{drive}, false, 0, {}};
  listTableAt(walk, tableSector, ChainBase{false, 0});
}

bool probeBootSector(const Disk& disk, uint64_t firstSector, uint64_t sectorCount) {
  uint8_t buffer[kMaxSectorBytes];
  ByteView boot{buffer, disk.sectorBytes};
  bool firstRead = readSector(disk, firstSector, buffer);
  if (firstRead && printNtfsParameters(boot, disk.sectorBytes)) {
    endRow();
    return true;
  }
  // NTFS keeps a copy of its boot sector in the partition's last sector.
  if (sectorCount > 1 && sectorCount - 1 <= UINT64_MAX - firstSector &&
      readSector(disk, firstSector + sectorCount - 1, buffer) &&
      printNtfsParameters(boot, disk.sectorBytes)) {
    endRow();
    return true;
  }
  if (firstRead) {
    endRow();
  }
  return firstRead;
}
