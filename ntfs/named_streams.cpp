/*
 * Finds a file's named $DATA streams one at a time, each through the attribute where it begins.
 * NamedStreamWalk first steps through the base record, then through the attribute list, loading
 * the record that each remaining entry points to. Its position, flag and list entries persist
 * between calls, so each next() resumes where the last one stopped. findNamedStream runs such a
 * walk until a name matches.
 */
#include "ntfs/named_streams.h"

#include <cstring>
#include <new>

#include "ntfs/mft_record.h"
#include "ntfs/record_places.h"

namespace {

bool sameBytes(ByteView left, ByteView right) {
  // Names match byte for byte, so case counts; empty views are equal without memcmp seeing their
  // pointers, which may be null.
  return left.size == right.size &&
         (left.size == 0 || memcmp(left.bytes, right.bytes, left.size) == 0);
}

// A named $DATA that is the first extent of its stream: resident, or
// non-resident from cluster 0.
bool isFirstNamedExtent(ByteView attribute) {
  if (attributeName(attribute).size == 0 || !attribute.has(kAttributeNonResidentOffset, 1)) {
    return false;
  }
  if (attribute.le8(kAttributeNonResidentOffset) == 0) {
    return true;
  }
  return attribute.has(kStartingVcnOffset, 8) && attribute.le64(kStartingVcnOffset) == 0;
}

// The first extent of the stream `name` in the record buffer, 0 when none.
uint32_t namedExtentIn(ByteView record, ByteView name) {
  // Offset 0 can mean "none" because the record's header lies there, never an attribute.
  for (uint32_t at = findInRecord(record, kAttributeData); at != 0;
       at = findNextInRecord(record, at, kAttributeData)) {
    ByteView attribute = attributeBytes(record, at);
    if (isFirstNamedExtent(attribute) && sameBytes(attributeName(attribute), name)) {
      return at;
    }
  }
  return 0;
}

std::unique_ptr<AttributeCursor> cursorOn(const MftRecord& record, uint32_t position) {
  return std::unique_ptr<AttributeCursor>(new (std::nothrow)
                                              AttributeCursor(record.data, record.size, position));
}

}  // namespace

ByteView attributeName(ByteView attribute) {
  if (!attribute.has(kAttributeNameOffsetOffset, 2)) {
    return ByteView{};
  }
  // The length is one byte counting units, so a name takes at most 510 bytes.
  uint64_t bytes = 2 * static_cast<uint64_t>(attribute.le8(kAttributeNameLengthOffset));
  uint32_t offset = attribute.le16(kAttributeNameOffsetOffset);
  return bytes != 0 && attribute.has(offset, bytes) ? attribute.from(offset, bytes) : ByteView{};
}

uint32_t copyAttributeName(ByteView attribute, WCHAR* name, uint32_t capacity) {
  if (capacity == 0) {
    return 0;
  }
  ByteView bytes = attributeName(attribute);
  uint32_t units = 0;
  // One unit stays free for the terminator: a capacity of 5 takes at most 4 units of the name.
  for (; units + 1 < capacity && 2 * units < bytes.size; ++units) {
    WCHAR unit = static_cast<WCHAR>(bytes.le16(2 * units));
    if (unit == 0) {
      break;
    }
    name[units] = unit;
  }
  name[units] = 0;
  return units;
}

NamedStreamWalk::NamedStreamWalk(const MftRecord& record, HANDLE listDrive)
    : base(record), drive(listDrive), entries(ByteView{}) {
  // Without a drive or a readable list the entries stay empty, and the walk ends with the base
  // record.
  if (listDrive != nullptr && readAttributeList(record, listDrive, list)) {
    entries = ListEntries(list.value);
  }
}

std::unique_ptr<AttributeCursor> NamedStreamWalk::next() {
  ByteView record = base.view();
  while (inRecord) {
    position = position == 0 ? findInRecord(record, kAttributeData)
                             : findNextInRecord(record, position, kAttributeData);
    if (position == 0) {
      // Position 0 also means "not started", so without this flag the next call would search the
      // record from its beginning again.
      inRecord = false;
      break;
    }
    if (isFirstNamedExtent(attributeBytes(record, position))) {
      return cursorOn(base, position);
    }
  }
  // The list names every attribute of the file, those of the record itself
  // too: the walk above gave them.
  ListEntry entry;
  while (entries.nextEntry(entry)) {
    // An entry with a later starting cluster continues a stream that another entry begins; taking
    // it too would give that stream twice.
    if (entry.type != kAttributeData || entry.nameLength == 0 || entry.startingVcn != 0 ||
        entry.name.size == 0) {
      continue;
    }
    uint64_t sector = placeRecord(base.volume, entry.recordNumber, entry.sequence);
    if (sector == base.sector) {
      continue;
    }
    MftRecord holder(base.volume);
    if (!holder.loadRecord(sector, drive)) {
      continue;
    }
    // The entry's name picks the attribute, since one record can hold the beginnings of several
    // streams.
    uint32_t found = namedExtentIn(holder.view(), entry.name);
    if (found != 0) {
      return cursorOn(holder, found);
    }
  }
  return nullptr;
}

std::unique_ptr<AttributeCursor> findNamedStream(const MftRecord& record, ByteView name,
                                                 HANDLE drive) {
  NamedStreamWalk walk(record, drive);
  // The walk is lazy: records listed after the match are not read.
  for (std::unique_ptr<AttributeCursor> stream = walk.next(); stream != nullptr;
       stream = walk.next()) {
    if (sameBytes(attributeName(stream->header()), name)) {
      return stream;
    }
  }
  return nullptr;
}
