// Attribute lookup in loaded MFT records.
#pragma once

#include <cstdint>
#include <memory>

#include "ntfs/byte_view.h"
#include "platform/platform.h"

struct MftRecord;

// Attribute type codes.
constexpr uint32_t kAttributeStandardInformation = 0x10;
constexpr uint32_t kAttributeList = 0x20;
constexpr uint32_t kAttributeFileName = 0x30;
constexpr uint32_t kAttributeData = 0x80;
constexpr uint32_t kAttributeReparsePoint = 0xC0;
constexpr uint32_t kAttributeEnd = 0xFFFFFFFF;

// Attribute header fields (offsets from the attribute's first byte).
constexpr uint32_t kAttributeTypeOffset = 0x00;         // u32
constexpr uint32_t kAttributeLengthOffset = 0x04;       // u32
constexpr uint32_t kAttributeNonResidentOffset = 0x08;  // u8, 0 resident
constexpr uint32_t kAttributeNameLengthOffset = 0x09;   // u8, in UTF-16 units
constexpr uint32_t kAttributeFlagsOffset = 0x0C;        // u16
constexpr uint32_t kResidentValueLengthOffset = 0x10;   // u32
constexpr uint32_t kResidentValueOffsetOffset = 0x14;   // u16
constexpr uint32_t kStartingVcnOffset = 0x10;           // u64, non-resident: first cluster mapped
constexpr uint32_t kLastVcnOffset = 0x18;               // u64, non-resident: last cluster mapped
constexpr uint32_t kRunListOffsetOffset = 0x20;         // u16, non-resident
constexpr uint32_t kCompressionUnitOffset = 0x22;       // u8, non-resident
constexpr uint32_t kAllocatedSizeOffset = 0x28;         // u64, non-resident
constexpr uint32_t kDataSizeOffset = 0x30;              // u64, non-resident
constexpr uint32_t kInitializedSizeOffset = 0x38;       // u64, non-resident: the valid data length

// Attribute header flags (the u16 at kAttributeFlagsOffset).
constexpr uint16_t kAttributeFlagCompressed = 0x0001;
constexpr uint16_t kAttributeFlagEncrypted = 0x4000;

// The first attribute of `type` in the record buffer `record`, walking from
// the record's first-attribute offset; 0 when there is none. Offsets are
// from the start of the buffer.
uint32_t findInRecord(ByteView record, uint32_t type);

// The next attribute of `type` after the one at `position`; 0 when none.
uint32_t findNextInRecord(ByteView record, uint32_t position, uint32_t type);

// The walk under both: from `position`, the first attribute of `type`
// (stepping over the attribute at `position` first when `skip` is set).
// An attribute is looked at only when it begins at least 17 bytes before the
// end of the buffer; the end marker, a length of 0 and a length that leads
// past the buffer end the walk. 0 when nothing is found.
uint32_t walkAttributes(ByteView record, uint32_t position, uint32_t type, bool skip);

// The bytes of the attribute at `position` of the record buffer: from its
// header on, as many as its length says, cut at the end of the buffer.
// Empty when the length can't be read.
ByteView attributeBytes(ByteView record, uint32_t position);

// The resident value of an attribute (its bytes, as attributeBytes gives
// them): the bytes from the offset at 0x14 on, as many as the length at
// 0x10 says. False when they do not lie inside the attribute.
bool residentValueOf(ByteView attribute, ByteView& value);

// The value of the record buffer's first $ATTRIBUTE_LIST when it is
// resident and lies inside the attribute; false otherwise.
bool residentAttributeList(ByteView record, ByteView& list);

// A position on one attribute of a record buffer; holds its own reference to
// that buffer, so it outlives the MftRecord it came from.
struct AttributeCursor {
  uint8_t* data;       // the record buffer, one reference held
  uint32_t size;       // bytes of that buffer
  uint32_t attribute;  // offset of the current attribute's header in it

  // A cursor on the attribute at `position` of `block`, adding a reference.
  AttributeCursor(uint8_t* block, uint32_t blockSize, uint32_t position);
  AttributeCursor(const AttributeCursor&) = delete;
  AttributeCursor& operator=(const AttributeCursor&) = delete;
  ~AttributeCursor();

  // Moves to the next attribute of `type` in the same buffer; false, the
  // cursor unchanged, when there is none.
  bool nextAttribute(uint32_t type);

  // The current attribute's bytes: from its header on, as many as its
  // length says, cut at the end of the buffer.
  ByteView header() const;

  // The resident value: the bytes from the offset at 0x14 on, as many as the
  // length at 0x10 says. False when they do not lie inside the attribute.
  bool residentValue(ByteView& value) const;

  // The u32 at 0x10 of the current attribute.
  uint32_t residentLength() const;
};

// The first attribute of `type` of the record, or, when the record has none,
// through its $ATTRIBUTE_LIST (resident or not) in the record that the first entry of
// that type names (read with `drive`; a null drive searches only the record
// itself). An entry whose record does not load is passed over; the first
// whose record loads decides. Records are placed with recordSector. A list
// that leads back to a record being searched, or on past the eighth record
// of one lookup, gives none. Null when there is none or memory runs out.
// Sets no last-error value of its own.
std::unique_ptr<AttributeCursor> findAttribute(const MftRecord& record, uint32_t type,
                                               HANDLE drive);

// Calls `visit(context, cursor)` for every attribute of `type` of the file
// whose base record `record` is: first those in the record itself, in their
// order; then, through its attribute list (resident or not, read with
// `drive`; none with a null drive), those in each other record that the
// list names for `type`, each such record loaded once, in the order the
// list first names it, at most 1,024 of them. A record that does not load,
// or whose base reference names another record, is passed over. Returns how
// many were visited.
// Sets no last-error value of its own.
uint32_t visitAttributes(const MftRecord& record, uint32_t type, HANDLE drive,
                         void (*visit)(void*, const AttributeCursor&), void* context);
