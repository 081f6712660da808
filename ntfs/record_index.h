// The MFT rebuilt from the drive: every record found over a range, indexed by
// the number its header holds.
//
// When the MFT's own map is lost (record 0 and its mirror gone), a record
// named by number (a parent directory, an attribute list entry, record 1)
// can be at any place the MFT ever grew to. A first pass over the range
// notes every sector that begins with "FILE", passes its fixups and has the
// NTFS 3.1 header (its own number at 0x2C): the index below. Records of the
// older layout carry no number and are not indexed.
//
// Several records may carry one number: stale copies (shadow-copy stores, a
// disk image kept on the volume, the mirror of the first four records). The
// index keeps them all; a lookup chooses the one whose sequence number
// matches the reference, then the one inside the longest stretch of
// consecutive numbers at consecutive places (the MFT's own extents), then
// the first on the disk.
//
// Memory: the records are kept as stretches of consecutive numbers at
// consecutive places, each of 24 bytes (first number, first sector, count,
// where its records' headers begin) and 8 more once the pass is finished
// (the order by number); a record keeps only what its stretch can't give,
// its sequence number and flags in 3 bytes, and an extension record 16
// more for its base record's number. All in blocks of a few hundred bytes
// that never move as the tables grow. For 10 million records of an MFT in
// a few thousand extents about 30 MB; a lone record (a stale copy, a copy
// inside a file's content) costs a stretch of its own, about 35 bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

// One indexed record, as a lookup gives it: 16 bytes.
struct IndexedRecord {
  uint32_t sectorLow;   // absolute sector of its first half: the low 32 bits,
  uint32_t number;      // its header's own number (0x2C)
  uint32_t baseNumber;  // the record number of its base reference (0x20); 0 for a base record
  uint16_t sequence;    // its header's sequence number (0x10)
  uint8_t flags;        // the header's flags (kRecordInUse, kRecordIsDirectory) and kIndexed*
  uint8_t sectorHigh;   // and bits 32 to 39 of that sector (drives of up to 512 TiB)
};

// The absolute sector of an indexed record.
inline uint64_t indexedSector(const IndexedRecord& record) {
  return record.sectorLow | static_cast<uint64_t>(record.sectorHigh) << 32;
}

// Records beyond this sector are not indexed.
constexpr uint64_t kIndexedSectorLimit = uint64_t{1} << 40;

// An extension record: its base reference (the u64 at 0x20) is not 0.
constexpr uint8_t kIndexedExtension = 0x80;
// The header flags kept in IndexedRecord::flags.
constexpr uint8_t kIndexedHeaderFlags = 0x0F;

struct RecordIndex;

RecordIndex* createRecordIndex();
void destroyRecordIndex(RecordIndex* index);

// Takes in the record of `size` bytes (1024 to 4096) that begins at
// absolute `sector`, in the order of the sectors (a record at or before
// the last one taken is not): indexed when it begins with "FILE", passes
// its fixups over those bytes (on a copy; `bytes` stay as read) and has the
// NTFS 3.1 header. Records one after the other lie `size` bytes apart, as
// the first record indexed was large. Sectors from kIndexedSectorLimit on
// are not indexed. False only when memory ran out; the index then stays as
// it was. `*indexed`, when given, tells whether the record was taken.
bool indexRecordBytes(RecordIndex& index, const uint8_t* bytes, uint32_t size, uint64_t sector,
                      bool* indexed = nullptr);

// Ends the pass: orders the records by number for the lookups. Records taken
// in after this are not found until it is called again. False only when
// memory ran out; the lookups then find nothing.
bool finishRecordIndex(RecordIndex& index);

// How many records the index holds.
uint64_t indexedRecordCount(const RecordIndex& index);

// About how many bytes the index's tables take.
uint64_t recordIndexBytes(const RecordIndex& index);

// The records of `number`, in the order of their sectors, in `records`
// (emptied first). False only when memory ran out.
bool indexedRecordsOf(const RecordIndex& index, uint64_t number,
                      std::vector<IndexedRecord>& records);

// The record the index gives `number`, in `chosen`: among its records the
// one whose sequence number is `sequence` (any when `sequence` is 0), then
// the one in the longest stretch, then the first on the disk. False when
// none.
bool chooseIndexedRecord(const RecordIndex& index, uint64_t number, uint16_t sequence,
                         IndexedRecord& chosen);

// The length of the stretch of consecutive records (number n + 1 at the
// place one record further on) that `record` lies in.
uint32_t indexedStretchLength(const RecordIndex& index, const IndexedRecord& record);

// Calls `visit(context, record)` for every record that the index gives its
// number when no sequence number is asked (the live MFT's records, as far as
// the index can tell), in the order of their numbers.
void visitChosenRecords(const RecordIndex& index, void (*visit)(void*, const IndexedRecord&),
                        void* context);
