// One MFT record, loaded from the drive, tested and fixed up.
#pragma once

#include <cstdint>

#include "ntfs/sector_buffer.h"

struct Volume;

// MFT record header fields (offsets from the record's first byte).
constexpr uint32_t kRecordSignatureOffset = 0x00;       // "FILE"
constexpr uint32_t kUpdateSequenceOffsetOffset = 0x04;  // u16
constexpr uint32_t kUpdateSequenceCountOffset = 0x06;   // u16, the sequence number included
constexpr uint32_t kRecordSequenceOffset = 0x10;        // u16, raised each time the record is freed
constexpr uint32_t kFirstAttributeOffsetOffset = 0x14;  // u16
constexpr uint32_t kRecordFlagsOffset = 0x16;           // u16
constexpr uint32_t kRecordSignature = 0x454C4946;       // "FILE" read as a little-endian u32
constexpr uint16_t kRecordInUse = 0x0001;
constexpr uint16_t kRecordIsDirectory = 0x0002;
constexpr uint32_t kRecordSectors = 2;  // a record is 1024 bytes

// A record buffer: max(clusterSectors, 2) sectors from the record's first
// sector, so that it always holds the whole 1024-byte record (and, with
// larger clusters, the records after it).
struct MftRecord : SectorBuffer {
  Volume& volume;       // the volume it belongs to, which outlives it
  uint64_t sector = 0;  // absolute sector of the record last loaded

  explicit MftRecord(Volume& volume);

  // Reads the record at absolute `recordSector`, tests its "FILE" signature and
  // applies its fixups. True when loaded; the last-error value is then 0. On
  // failure the buffer is empty and the last-error value is the read's code
  // (ERROR_SECTOR_NOT_FOUND past the drive's end, untouched when no memory
  // was left for the buffer) or ERROR_NTFS_INVALID for a bad signature or
  // update sequence.
  bool loadRecord(uint64_t recordSector, HANDLE drive);

  // After a failed read of the whole buffer: reads only the record's own
  // two sectors, the rest of the buffer zeros. False, the buffer empty,
  // with the read's reason (that of the first read when there is nothing
  // more to read).
  bool readRecordAlone(uint64_t recordSector, HANDLE drive);

  // The header's flags word (in use, directory); 0 when nothing is loaded.
  uint16_t flags() const { return view().le16(kRecordFlagsOffset); }

  // The header's sequence number; 0 when nothing is loaded.
  uint16_t sequence() const { return view().le16(kRecordSequenceOffset); }
};

// Checks and undoes the update sequence of a record buffer of `size` bytes:
// the last word of each 512-byte stride the record covers must hold the
// update sequence number and gets back its true value from the array. False
// at the first stride that does not match (those before stay restored), and
// for a count of 0 or an array that does not lie inside the buffer.
bool applyFixups(uint8_t* buffer, uint32_t size);
