#include "survey/gpt.h"

#include <cstring>

#include "ntfs/byte_view.h"
#include "survey/crc32.h"
#include "survey/drive_sectors.h"

namespace {

// GPT header, from the sector's first byte.
constexpr uint32_t kSignatureOffset = 0x00;  // 8 bytes "EFI PART"
constexpr char kSignature[] = "EFI PART";
constexpr uint32_t kSignatureLength = 8;
constexpr uint32_t kHeaderSizeOffset = 0x0C;     // u32
constexpr uint32_t kHeaderCrcOffset = 0x10;      // u32, taken with this field as zeros
constexpr uint32_t kMyLbaOffset = 0x18;          // u64, the header's own sector
constexpr uint32_t kEntryArrayLbaOffset = 0x48;  // u64
constexpr uint32_t kEntryCountOffset = 0x50;     // u32
constexpr uint32_t kEntrySizeOffset = 0x54;      // u32
constexpr uint32_t kEntryArrayCrcOffset = 0x58;  // u32
constexpr uint64_t kPrimaryHeaderSector = 1;

// GPT entry, from the entry's first byte.
constexpr uint32_t kTypeGuidOffset = 0x00;  // 16 bytes, all zeros in an unused entry
constexpr uint32_t kTypeGuidLength = 16;
constexpr uint32_t kFirstLbaOffset = 0x20;  // u64
constexpr uint32_t kLastLbaOffset = 0x28;   // u64, inclusive
constexpr uint32_t kEntryFieldsLength = 0x30;

static_assert(kMinSectorBytes % kGptMinEntrySize == 0,
              "entries of a multiple of 128 bytes begin 128 bytes or more before a sector's end");
static_assert(kGptMaxHeaderSize <= kMinSectorBytes, "the header lies in its sector");
static_assert(kEntryFieldsLength <= kGptMinEntrySize, "the fields read lie in the entry");

// True when the CRC-32 of the header's first `headerSize` bytes, its CRC
// field taken as zeros, is the value in that field.
bool headerCrcMatches(ByteView header, uint32_t headerSize) {
  if (headerSize > kGptMaxHeaderSize || !header.has(0, headerSize) ||
      !header.has(kHeaderCrcOffset, 4) || headerSize < kHeaderCrcOffset + 4) {
    return false;
  }
  uint8_t copy[kGptMaxHeaderSize];
  memcpy(copy, header.bytes, headerSize);
  memset(copy + kHeaderCrcOffset, 0, 4);
  return crc32(0, copy, headerSize) == header.le32(kHeaderCrcOffset);
}

// The CRC-32 of the `bytes` bytes of the entry array from absolute `sector`
// on, read one sector at a time. False when a sector cannot be read.
bool entryArrayCrc(const Disk& disk, uint64_t sector, uint32_t bytes, uint32_t* crc) {
  uint8_t buffer[kMaxSectorBytes];
  uint32_t value = 0;
  uint32_t sectorBytes = disk.sectorBytes;
  for (uint32_t done = 0; done < bytes; done += sectorBytes, ++sector) {
    if (!readSector(disk, sector, buffer)) {
      return false;
    }
    uint32_t rest = bytes - done;
    value = crc32(value, buffer, rest < sectorBytes ? rest : sectorBytes);
  }
  *crc = value;
  return true;
}

}  // namespace

bool readGptHeader(const Disk& disk, uint64_t sector, GptTable* table) {
  uint8_t buffer[kMaxSectorBytes];
  if (!readSector(disk, sector, buffer)) {
    return false;
  }
  ByteView header{buffer, disk.sectorBytes};
  if (!header.has(kSignatureOffset, kSignatureLength) ||
      memcmp(header.bytes + kSignatureOffset, kSignature, kSignatureLength) != 0) {
    return false;
  }
  uint32_t headerSize = header.le32(kHeaderSizeOffset);
  if (headerSize < kGptMinHeaderSize || headerSize > kGptMaxHeaderSize ||
      !headerCrcMatches(header, headerSize) || header.le64(kMyLbaOffset) != sector) {
    return false;
  }
  uint64_t arraySector = header.le64(kEntryArrayLbaOffset);
  uint32_t entryCount = header.le32(kEntryCountOffset);
  uint32_t entrySize = header.le32(kEntrySizeOffset);
  if (entrySize < kGptMinEntrySize || entrySize > kGptMaxEntrySize ||
      entrySize % kGptMinEntrySize != 0 || entryCount > kGptMaxEntryArrayBytes / entrySize) {
    return false;
  }
  uint32_t arrayBytes = entryCount * entrySize;
  uint64_t arraySectors = (uint64_t{arrayBytes} + disk.sectorBytes - 1) / disk.sectorBytes;
  uint64_t limit = sectorLimit(disk);
  if (arraySector >= limit || arraySectors > limit - arraySector) {
    return false;
  }
  uint32_t arrayCrc = 0;
  if (!entryArrayCrc(disk, arraySector, arrayBytes, &arrayCrc) ||
      arrayCrc != header.le32(kEntryArrayCrcOffset)) {
    return false;
  }
  *table = GptTable{arraySector, entryCount, entrySize};
  return true;
}

bool findGptTable(const Disk& disk, uint64_t protectiveLastSector, GptTable* table) {
  if (readGptHeader(disk, kPrimaryHeaderSector, table)) {
    return true;
  }
  if (protectiveLastSector > kPrimaryHeaderSector &&
      readGptHeader(disk, protectiveLastSector, table)) {
    return true;
  }
  uint64_t lastSector = 0;
  return findLastSector(disk, &lastSector) && lastSector > kPrimaryHeaderSector &&
         lastSector != protectiveLastSector && readGptHeader(disk, lastSector, table);
}

GptEntryReader gptEntryReader(const Disk& disk, const GptTable& table) {
  return GptEntryReader{disk, table, 0, false, 0, {}};
}

bool nextGptPartition(GptEntryReader& reader, GptPartition* partition) {
  if (reader.nextEntry >= reader.table.entryCount) {
    return false;
  }
  // The array passed its bounds: the entry's offset is below 1 MiB and its
  // sector below sectorLimit.
  uint32_t sectorBytes = reader.disk.sectorBytes;
  uint32_t offset = reader.nextEntry * reader.table.entrySize;
  uint64_t sector = reader.table.entryArraySector + offset / sectorBytes;
  if (!reader.buffered || reader.bufferedSector != sector) {
    reader.buffered = readSector(reader.disk, sector, reader.buffer);
    reader.bufferedSector = sector;
    if (!reader.buffered) {
      return false;
    }
  }
  ByteView entry =
      ByteView{reader.buffer, sectorBytes}.from(offset % sectorBytes, kEntryFieldsLength);
  bool used = false;
  for (uint32_t i = 0; i < kTypeGuidLength; ++i) {
    used = used || entry.le8(kTypeGuidOffset + i) != 0;
  }
  *partition = GptPartition{used, entry.le64(kFirstLbaOffset), entry.le64(kLastLbaOffset)};
  ++reader.nextEntry;
  return true;
}
