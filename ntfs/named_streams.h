// The named $DATA attributes of a file: its alternate data streams (a
// Zone.Identifier, a resource fork, WOF's WofCompressedData), each known by
// the attribute that holds its first virtual cluster.
#pragma once

#include <cstdint>
#include <memory>

#include "ntfs/attribute.h"
#include "ntfs/attribute_list.h"
#include "platform/platform.h"

struct MftRecord;

// Attribute header: where the attribute's name lies.
constexpr uint32_t kAttributeNameOffsetOffset = 0x0A;  // u16, the name in UTF-16 units

// The longest name an attribute has, in UTF-16 units.
constexpr uint32_t kMaxAttributeNameUnits = 255;

// The name of an attribute (its bytes from the header on), 2 bytes per
// unit; empty when it has none or the name does not lie inside it.
ByteView attributeName(ByteView attribute);

// The walk over the named streams of a file, each once: first those in the
// file's own record, then, through its resident $ATTRIBUTE_LIST, those that
// begin in other records, read from `drive` (a null drive stays in the
// record). An entry whose record does not load, or that names an attribute
// its record lacks, is passed over.
struct NamedStreamWalk {
  const MftRecord& base;
  HANDLE drive;
  uint32_t position = 0;    // in the base record: the last named $DATA given, 0 before the first
  bool inRecord = true;     // still walking the base record
  AttributeListValue list;  // the file's attribute list, resident or not
  ListEntries entries;      // the list's entries, once the record is done

  NamedStreamWalk(const MftRecord& record, HANDLE listDrive);

  // The next stream: a cursor on its first extent (a resident value, or the
  // non-resident attribute that starts at cluster 0). Null at the end, and
  // when no memory is left for the cursor.
  std::unique_ptr<AttributeCursor> next();
};

// The named stream `name` (2 bytes per UTF-16 unit, as on the disk) of the
// file, found as the walk finds them; null when it has none of that name.
std::unique_ptr<AttributeCursor> findNamedStream(const MftRecord& record, ByteView name,
                                                 HANDLE drive);

// Copies an attribute's name into `name` (`capacity` units, terminated; cut
// at a NUL unit and at the capacity). Returns the units copied.
uint32_t copyAttributeName(ByteView attribute, WCHAR* name, uint32_t capacity);
