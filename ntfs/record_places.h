// Where the record of a number lies on the drive: through the MFT's own map
// when it is known, else through the index of the records that a first pass
// found on the drive (ntfs/record_index.h), else where an unbroken MFT from
// the volume's MFT offset would hold it.
#pragma once

#include <cstdint>

struct Volume;
struct MftRecord;

// The record number the loaded record's header holds at 0x2C; false for a
// record of the older layout, which has none there.
bool headerRecordNumber(const MftRecord& record, uint64_t& number);

// The absolute sector of record `number`, named by a reference whose
// sequence number is `sequence` (0 when the reference carries none): the
// place the MFT's map gives, where it covers the number; else the record the
// index chooses for it; else the place an unbroken MFT gives.
uint64_t placeRecord(const Volume& volume, uint64_t number, uint16_t sequence);
