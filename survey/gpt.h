// The GUID partition table: its header (at sector 1, and a backup at the
// drive's last sector), and the entry array the header describes, in
// sectors of the drive's own size.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "survey/drive_sectors.h"

// The entry array of a GUID partition table whose header and array have
// passed their checks.
struct GptTable {
  uint64_t entryArraySector;  // absolute sector of the first entry
  uint32_t entryCount;
  uint32_t entrySize;  // bytes, a multiple of 128
};

// One entry of the array, in the disk's terms.
struct GptPartition {
  bool used;             // the type GUID is not all zeros
  uint64_t firstSector;  // absolute
  uint64_t lastSector;   // absolute and inclusive
};

// The bounds a header is held to.
constexpr uint32_t kGptMinHeaderSize = 92;
constexpr uint32_t kGptMaxHeaderSize = 512;
constexpr uint32_t kGptMinEntrySize = 128;
constexpr uint32_t kGptMaxEntrySize = 4096;
constexpr uint32_t kGptMaxEntryArrayBytes = 1024 * 1024;

// Reads the header at absolute `sector` and checks it: the signature
// "EFI PART", a header size of 92 to 512 bytes, the header's CRC-32 (taken
// over the header size with the CRC field as zeros), its own sector field
// equal to `sector`, an entry size that is a multiple of 128 from 128 to
// 4096 bytes, an entry array of at most 1 MiB that lies below sectorLimit,
// and the array's CRC-32. Fills `table` and returns true when every check
// passes; false when one fails or a sector cannot be read.
bool readGptHeader(const Disk& disk, uint64_t sector, GptTable* table);

// Finds the GUID partition table of a drive whose master boot record holds
// a protective entry (type 0xEE) ending at absolute `protectiveLastSector`
// (0 when the entry is empty). The primary header at sector 1 comes first.
// When it fails, the backup header is looked for in the drive's last sector:
// first where the protective entry ends, which a standard protective entry
// makes the drive's last sector, then at the last sector a search of the
// drive finds, when that is elsewhere (a hybrid record, whose protective
// entry covers only part of the drive, or a drive past 2^32 sectors, whose
// entry cannot reach its end). Returns false when no header passes.
bool findGptTable(const Disk& disk, uint64_t protectiveLastSector, GptTable* table);

// Walks the entries of a table in order, reading each sector of the array
// once.
struct GptEntryReader {
  Disk disk;
  GptTable table;
  uint32_t nextEntry;
  bool buffered;            // `buffer` holds `bufferedSector`
  uint64_t bufferedSector;  // absolute
  uint8_t buffer[kMaxSectorBytes];
};

GptEntryReader gptEntryReader(const Disk& disk, const GptTable& table);

// Stores the next entry in `partition`. Returns false after the last entry,
// or when the sector that holds the entry cannot be read.
bool nextGptPartition(GptEntryReader& reader, GptPartition* partition);
