// Sectors for listing tests: partition tables (master and extended boot
// records, GUID partition tables), boot sectors, and the text a listing is
// expected to print for them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "survey/crc32.h"
#include "tests/support/fixtures.h"

// One 16-byte partition entry: type, first sector, number of sectors.
struct TableEntry {
  uint8_t type;
  uint32_t firstSector;
  uint32_t sectorCount;
};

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

// GUID partition tables. An entry of the array, and the bytes of a whole
// array: `entryCount` entries of `entrySize` bytes, `entries` in the first
// slots and zeros (unused entries) behind them.
struct GptEntry {
  uint64_t firstSector;
  uint64_t lastSector;  // inclusive
  bool used = true;     // false: the type GUID is left all zeros
};

inline Bytes gptEntryArray(const std::vector<GptEntry>& entries, uint32_t entryCount = 128,
                           uint32_t entrySize = 128) {
  // The Microsoft basic data type, EBD0A0A2-B9E5-4433-87C0-68B6B72699C7.
  const uint8_t basicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  Bytes array(uint64_t{entryCount} * entrySize, 0);
  for (size_t i = 0; i < entries.size() && i < entryCount; ++i) {
    size_t entry = i * entrySize;
    if (entries[i].used) {
      std::copy(basicData, basicData + 16, array.begin() + entry);
      putLe(array, entry + 0x10, i + 1, 8);  // the partition's own GUID
    }
    putLe(array, entry + 0x20, entries[i].firstSector, 8);
    putLe(array, entry + 0x28, entries[i].lastSector, 8);
  }
  return array;
}

inline uint32_t crcOf(const Bytes& bytes, size_t offset = 0, size_t length = SIZE_MAX) {
  length = std::min(length, bytes.size() - offset);
  return crc32(0, bytes.data() + offset, static_cast<uint32_t>(length));
}

// `header` with its CRC-32 taken again over its header size (at most the
// sector) with the CRC field as zeros.
inline Bytes withGptHeaderCrc(Bytes header) {
  putLe(header, 0x10, 0, 4);
  uint32_t headerSize = header[0x0C] | header[0x0D] << 8 | header[0x0E] << 16 | header[0x0F] << 24;
  putLe(header, 0x10, crcOf(header, 0, std::min<uint32_t>(headerSize, 512)), 4);
  return header;
}

// A GPT header sector at `mySector` for the entry array `array`, which lies
// from `arraySector` on; both CRCs are right.
inline Bytes gptHeader(uint64_t mySector, uint64_t alternateSector, uint64_t arraySector,
                       const Bytes& array, uint32_t entryCount = 128, uint32_t entrySize = 128) {
  Bytes header(512, 0);
  const char signature[] = "EFI PART";
  std::copy(signature, signature + 8, header.begin());
  putLe(header, 0x08, 0x00010000, 4);  // revision 1.0
  putLe(header, 0x0C, 92, 4);
  putLe(header, 0x18, mySector, 8);
  putLe(header, 0x20, alternateSector, 8);
  putLe(header, 0x28, 34, 8);                    // first usable sector
  putLe(header, 0x30, alternateSector - 33, 8);  // last usable sector
  putLe(header, 0x38, 0x1122334455667788, 8);    // disk GUID
  putLe(header, 0x40, 0x99AABBCCDDEEFF00, 8);
  putLe(header, 0x48, arraySector, 8);
  putLe(header, 0x50, entryCount, 4);
  putLe(header, 0x54, entrySize, 4);
  putLe(header, 0x58, crcOf(array), 4);
  return withGptHeaderCrc(header);
}

// The sectors of a GUID partition table on a drive of `driveSectors`
// sectors: the primary header at sector 1 with its array from sector 2 on,
// and the backup header in the last sector with its array just below it.
struct GptSectors {
  Bytes primaryHeader;
  Bytes primaryArray;
  uint64_t backupArraySector;
  Bytes backupArray;
  uint64_t backupHeaderSector;
  Bytes backupHeader;
};

inline GptSectors gptSectors(uint64_t driveSectors, const std::vector<GptEntry>& entries,
                             uint32_t entryCount = 128, uint32_t entrySize = 128) {
  GptSectors gpt;
  gpt.primaryArray = gptEntryArray(entries, entryCount, entrySize);
  gpt.backupArray = gpt.primaryArray;
  uint64_t arraySectors = (gpt.primaryArray.size() + 511) / 512;
  gpt.backupHeaderSector = driveSectors - 1;
  gpt.backupArraySector = gpt.backupHeaderSector - arraySectors;
  gpt.primaryHeader =
      gptHeader(1, gpt.backupHeaderSector, 2, gpt.primaryArray, entryCount, entrySize);
  gpt.backupHeader = gptHeader(gpt.backupHeaderSector, 1, gpt.backupArraySector, gpt.backupArray,
                               entryCount, entrySize);
  return gpt;
}

inline void writeGptSectors(const DiskImage& image, const GptSectors& gpt) {
  image.writeSector(1, gpt.primaryHeader);
  image.writeSector(2, gpt.primaryArray);
  image.writeSector(gpt.backupArraySector, gpt.backupArray);
  image.writeSector(gpt.backupHeaderSector, gpt.backupHeader);
}

// The protective master boot record of a drive of `driveSectors` sectors:
// one entry of type 0xEE from sector 1 to the drive's end, or as far as
// 32 bits reach.
inline Bytes protectiveMbr(uint64_t driveSectors) {
  return partitionTable(
      {{0xEE, 1, static_cast<uint32_t>(std::min<uint64_t>(driveSectors - 1, 0xFFFFFFFF))}});
}
