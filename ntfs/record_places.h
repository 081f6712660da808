// Where records were seen on the drive, learned from the number that every
// NTFS 3.1 record carries in its header. When the MFT's own map is lost, a
// record named by number (a parent, an attribute list entry) is looked for
// where a record of that number was seen, rather than where an unbroken MFT
// would hold it.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct Volume;
struct MftRecord;
struct RecordPlaces;

RecordPlaces* createRecordPlaces();
void destroyRecordPlaces(RecordPlaces* places);

// The record number the loaded record's header holds at 0x2C; false for a
// record of the older layout, which has none there.
bool headerRecordNumber(const MftRecord& record, uint64_t& number);

// Notes where the loaded record lies, under the number its header holds.
// The first place seen for a number stays.
void learnRecordPlace(Volume& volume, const MftRecord& record);

// The absolute sector of record `number`: through the MFT's map where it
// covers the number; else, where a record of that number was seen and the
// place an unbroken MFT gives holds no record of that number, the place
// seen; else the place an unbroken MFT gives. Reads that place, with
// `drive`, only to settle such a difference.
uint64_t placeRecord(Volume& volume, uint64_t number, HANDLE drive);
