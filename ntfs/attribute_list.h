// The entries of an $ATTRIBUTE_LIST value: for every attribute of a file,
// its type, name length, first virtual cluster and the record that holds it.
#pragma once

#include <cstdint>

#include "ntfs/byte_view.h"
#include "platform/platform.h"

// Attribute list entry fields (offsets from the entry's first byte).
constexpr uint32_t kEntryTypeOffset = 0x00;          // u32
constexpr uint32_t kEntryLengthOffset = 0x04;        // u16
constexpr uint32_t kEntryNameLengthOffset = 0x06;    // u8, in UTF-16 units
constexpr uint32_t kEntryNameOffsetOffset = 0x07;    // u8, from the entry's first byte
constexpr uint32_t kEntryStartingVcnOffset = 0x08;   // u64
constexpr uint32_t kEntryRecordNumberOffset = 0x10;  // 48 bits
constexpr uint32_t kEntrySequenceOffset = 0x16;      // u16, completes the record's reference
constexpr uint32_t kEntryFieldsRead = 0x18;

// One entry, as read.
struct ListEntry {
  uint32_t type;
  uint8_t nameLength;
  uint64_t startingVcn;
  uint64_t recordNumber;
  ByteView
      name;  // the attribute's name, 2 x nameLength bytes; empty when it does not lie in the entry
  uint16_t sequence;
};

// A walk over the entries of one list value, in their order.
struct ListEntries {
  ByteView list;      // the list's value
  uint64_t next = 0;  // offset in it of the entry the next step reads

  explicit ListEntries(ByteView value) : list(value) {}

  // Reads the entry at `next` into `entry` and moves past it. False at the
  // end of the list, and at an entry whose length is 0 or reaches past the
  // list, or whose fields do not fit in it; the walk then stays ended. Every
  // step moves on by at least one byte, so the walk ends within the list.
  bool nextEntry(ListEntry& entry);
};

struct MftRecord;

// A non-resident list longer than this is read only this far: a file with
// tens of thousands of attributes still fits.
constexpr uint32_t kMaxAttributeListBytes = 256 * 1024;

// The value of a record's $ATTRIBUTE_LIST, resident or not: in the record's
// buffer for a resident list, else in a shared block of its own read from
// its clusters. Holds its own reference to whichever buffer it views.
struct AttributeListValue {
  ByteView value;            // the list's entries
  uint8_t* block = nullptr;  // the buffer viewed, one reference held

  AttributeListValue() = default;
  AttributeListValue(const AttributeListValue&) = delete;
  AttributeListValue& operator=(const AttributeListValue&) = delete;
  ~AttributeListValue();
};

// Reads the list of the loaded record's first $ATTRIBUTE_LIST into `list`.
// A non-resident list is read with `drive` through its runs, cluster by
// cluster, as far as its data size, kMaxAttributeListBytes and its runs go
// (a run that can't be read ends it there; a sparse run reads as zeros, in
// which no entry stands). False when the record has none, when it is
// non-resident and `drive` is null, or when nothing of it can be had.
bool readAttributeList(const MftRecord& record, HANDLE drive, AttributeListValue& list);
