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
constexpr uint32_t kAllocatedRecordSizeOffset = 0x1C;   // u32, the record's size in bytes
constexpr uint32_t kRecordSignature = 0x454C4946;       // "FILE" read as a little-endian u32
constexpr uint16_t kRecordInUse = 0x0001;
constexpr uint16_t kRecordIsDirectory = 0x0002;
// The smallest part of a record that one update sequence word covers.
constexpr uint32_t kMinFixupStride = 256;

// A record buffer: the record's bytes from its first sector, as many as the
// volume's records hold (recordBytesOf), or while the volume has not said,
// as many as the record's own header says (1024 to 4096).
struct MftRecord : SectorBuffer {
  Volume& volume;       // the volume it belongs to, which outlives it
  uint64_t sector = 0;  // absolute sector of the record last loaded

  explicit MftRecord(Volume& volume);

  // Reads the record at absolute `recordSector`, tests its "FILE" signature and
  // applies its fixups. When the volume's record size is unknown, the
  // record's allocated size (0x1C) gives the bytes read, and the first
  // record that loads whole with it makes it the volume's. Only the
  // record's own sectors are read, whatever the cluster. True when loaded;
  // the last-error value is then 0. On failure the buffer is empty and the
  // last-error value is the read's code (ERROR_SECTOR_NOT_FOUND past the
  // drive's end, untouched when no memory was left for the buffer) or
  // ERROR_NTFS_INVALID for a bad signature or update sequence.
  bool loadRecord(uint64_t recordSector, HANDLE drive);

  // The header's flags word (in use, directory); 0 when nothing is loaded.
  uint16_t flags() const { return view().le16(kRecordFlagsOffset); }

  // The header's sequence number; 0 when nothing is loaded.
  uint16_t sequence() const { return view().le16(kRecordSequenceOffset); }
};

// Checks and undoes the update sequence of a record of `size` bytes: the
// record is cut into as many strides as the array has words after the
// sequence number (size / (count - 1) bytes each, 512 on the volumes NTFS
// writes); the last word of each must hold the update sequence number and
// gets back its true value from the array. False at the first stride that
// does not match (those before stay restored), for a count of 0, for
// strides that do not cut the record evenly or are shorter than 256 bytes,
// and for an array that does not lie inside the record. A count of 1
// restores nothing.
bool applyFixups(uint8_t* buffer, uint32_t size);
