// Sectors for listing tests: partition tables, boot sectors, and the text
// a listing is expected to print for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

// One 16-byte partition entry: type, first sector, number of sectors.
struct TableEntry {
  uint8_t type;
  uint32_t firstSector;
  uint32_t sectorCount;
};

inline void putLe(Bytes& bytes, size_t offset, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// A partition table sector with `entries` in its first slots, in order, and
// the 55 AA signature.
inline Bytes partitionTable(const std::vector<TableEntry>& entries) {
  Bytes sector(512, 0);
  for (size_t i = 0; i < entries.size() && i < 4; ++i) {
    size_t entry = 0x1BE + 16 * i;
    sector[entry + 4] = entries[i].type;
    putLe(sector, entry + 8, entries[i].firstSector, 4);
    putLe(sector, entry + 12, entries[i].sectorCount, 4);
  }
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

inline Bytes withoutSignature(Bytes sector) {
  sector[510] = 0;
  sector[511] = 0;
  return sector;
}

// An NTFS boot sector with the fields the listing reads.
inline Bytes ntfsBootSector(uint8_t clusterSectors, uint64_t mftCluster,
                            uint64_t totalSectors = 0) {
  Bytes sector(512, 0);
  const char header[] = "\xEB\x52\x90NTFS    ";
  for (size_t i = 0; i + 1 < sizeof header; ++i) {
    sector[i] = static_cast<uint8_t>(header[i]);
  }
  putLe(sector, 0x0B, 512, 2);
  sector[0x0D] = clusterSectors;
  putLe(sector, 0x28, totalSectors, 8);
  putLe(sector, 0x30, mftCluster, 8);
  putLe(sector, 0x38, mftCluster + 1, 8);  // the mirror
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

// A FAT32 boot sector: 8 sectors per cluster at 0x0D like NTFS, and a
// non-zero word at 0x30 (the FSInfo sector), so only the OEM identifier
// tells it from NTFS.
inline Bytes fatBootSector() {
  Bytes sector(512, 0);
  const char header[] = "\xEB\x58\x90MSWIN4.1";
  for (size_t i = 0; i + 1 < sizeof header; ++i) {
    sector[i] = static_cast<uint8_t>(header[i]);
  }
  putLe(sector, 0x0B, 512, 2);
  sector[0x0D] = 8;
  putLe(sector, 0x0E, 32, 2);
  putLe(sector, 0x30, 1, 2);
  const char type[] = "FAT32   ";
  for (size_t i = 0; i + 1 < sizeof type; ++i) {
    sector[0x52 + i] = static_cast<uint8_t>(type[i]);
  }
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

// A number left-aligned in a column of 15 characters.
inline std::string column(uint64_t value) {
  std::string text = std::to_string(value);
  return text + std::string(text.size() < 15 ? 15 - text.size() : 0, ' ');
}

// The start of a row: start and end sector, each followed by a blank.
inline std::string rowStart(uint64_t start, uint64_t end) {
  return "    " + column(start) + " " + column(end) + " ";
}

// A whole row of a partition that is not NTFS.
inline std::string otherRow(uint64_t start, uint64_t end) { return rowStart(start, end) + "\n"; }

// A whole row of an NTFS partition.
inline std::string ntfsRow(uint64_t start, uint64_t end, uint64_t clusterSectors,
                           uint64_t mftOffset) {
  return rowStart(start, end) + column(clusterSectors) + " " + column(mftOffset) + "\n";
}

inline const std::string kListingHead =
    "Tazzle (NTFS) Version 0.7\n"
    "\n"
    "    Start Sector    End Sector      Cluster Size    MFT Offset    \n"
    "==================================================================\n";

inline std::string driveLine(unsigned number) {
  return "\nDrive: " + std::to_string(number) + "\n";
}
