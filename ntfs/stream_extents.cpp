/*
 * Extends a stream's run reader past its first attribute by walking the base record's attribute
 * list. The last cluster reached so far drives the walk: a list entry is taken only when it begins
 * one past it, its record is loaded, and the matching attribute's runs are appended before the
 * mark moves on. Runs appended before a stop stay in the reader.
 */
#include "ntfs/stream_extents.h"

#include <cstring>
#include <memory>

#include "ntfs/attribute.h"
#include "ntfs/attribute_list.h"
#include "ntfs/mft_record.h"
#include "ntfs/named_streams.h"
#include "ntfs/record_places.h"
#include "ntfs/run_list.h"

namespace {

bool sameName(ByteView left, ByteView right) {
  // Two empty names match without memcmp, which must not be given null pointers even for a length
  // of 0.
  return left.size == right.size &&
         (left.size == 0 || memcmp(left.bytes, right.bytes, left.size) == 0);
}

// A non-resident attribute of the stream named `name` (empty: the unnamed one).
bool isNonResidentOf(ByteView header, ByteView name) {
  return header.has(0, kRunListOffsetOffset + 2) && header.le8(kAttributeNonResidentOffset) != 0 &&
         (header.le8(kAttributeNameLengthOffset) == 0 ? name.size == 0
                                                      : sameName(attributeName(header), name));
}

// The non-resident $DATA of the stream `name` in `record` that starts at `vcn`.
std::unique_ptr<AttributeCursor> extentAt(const MftRecord& record, ByteView name, uint64_t vcn) {
  std::unique_ptr<AttributeCursor> data = findAttribute(record, kAttributeData, nullptr);
  if (data == nullptr) {
    return nullptr;
  }
  do {
    ByteView header = data->header();
    // The starting cluster is compared too, since one record can hold several extents of the same
    // stream.
    if (isNonResidentOf(header, name) && header.has(kLastVcnOffset, 8) &&
        header.le64(kStartingVcnOffset) == vcn) {
      return data;
    }
  } while (data->nextAttribute(kAttributeData));
  return nullptr;
}

}  // namespace

void appendStreamExtents(const MftRecord& base, const AttributeCursor& first, HANDLE drive,
                         RunReader& runs) {
  ByteView firstHeader = first.header();
  ByteView name = attributeName(firstHeader);
  // Without this stop, the empty view would pass for the unnamed stream's name.
  if (firstHeader.le8(kAttributeNameLengthOffset) != 0 && name.size == 0) {
    return;  // a name that does not lie in its attribute
  }
  if (!isNonResidentOf(firstHeader, name) || !firstHeader.has(kLastVcnOffset, 8) ||
      firstHeader.le64(kStartingVcnOffset) != 0) {
    return;
  }
  uint64_t lastVcn = firstHeader.le64(kLastVcnOffset);
  AttributeListValue list;
  if (!readAttributeList(base, drive, list)) {
    return;
  }
  ListEntries entries(list.value);
  ListEntry entry;
  while (lastVcn != UINT64_MAX && entries.nextEntry(entry)) {
    uint64_t vcn = entry.startingVcn;
    // Entry names count 2-byte units, views count bytes. With lastVcn 99, an entry at 0 (the first
    // extent itself) is skipped, 100 joins on and 150 ends the walk.
    if (entry.type == kAttributeData && entry.nameLength == name.size / 2 &&
        sameName(entry.name, name) && vcn > lastVcn) {
      if (vcn != lastVcn + 1) {
        return;  // a gap: the extent that would join on is missing
      }
      MftRecord holder(base.volume);
      if (!holder.loadRecord(placeRecord(base.volume, entry.recordNumber, entry.sequence), drive)) {
        return;
      }
      std::unique_ptr<AttributeCursor> extent = extentAt(holder, name, vcn);
      if (extent == nullptr) {
        return;
      }
      // An extent ending before it starts is refused, so lastVcn grows with each one appended.
      uint64_t extentLast = extent->header().le64(kLastVcnOffset);
      if (extentLast < vcn || !runs.appendSegment(*extent)) {
        return;
      }
      lastVcn = extentLast;
    }
  }
}
