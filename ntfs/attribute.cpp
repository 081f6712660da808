/*
 * Finds attributes in a loaded record and in the other records its attribute list names. The
 * searches rest on walkAttributes, which gives offsets in the record buffer, 0 meaning not found.
 * findAttribute stops at the first match and may follow lists from record to record, while
 * visitAttributes goes through a file's matches and follows only the starting record's list. Both
 * hand out matches as AttributeCursor objects, whose counted reference keeps the buffer alive.
 */
#include "ntfs/attribute.h"

#include <algorithm>
#include <new>
#include <vector>

#include "ntfs/attribute_list.h"
#include "ntfs/mft_map.h"
#include "ntfs/mft_record.h"
#include "ntfs/record_places.h"
#include "ntfs/shared_block.h"
#include "ntfs/volume.h"

namespace {

// How many records one lookup may search, the one it starts in included:
// the attribute list of the last of them is not followed.
constexpr uint32_t kMaxListDepth = 8;

// The records above the one being searched, from the one the lookup started
// in on: their lists led here.
struct ListChain {
  // Only the first `depth` places are set; the rest are uninitialized.
  uint64_t sectors[kMaxListDepth];
  uint32_t depth;
};

bool inChain(const ListChain& chain, uint64_t sector) {
  for (uint32_t i = 0; i < chain.depth; ++i) {
    if (chain.sectors[i] == sector) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<AttributeCursor> findThroughLists(const MftRecord& record, uint32_t type,
                                                  HANDLE drive, ListChain& chain);

// The search through the record's $ATTRIBUTE_LIST, resident or not: the
// first entry of `type` whose record loads decides the result. Entries stop
// at a length of 0 and at one that reaches past the list.
std::unique_ptr<AttributeCursor> findInList(const MftRecord& record, uint32_t type, HANDLE drive,
                                            ListChain& chain) {
  AttributeListValue list;
  if (!readAttributeList(record, drive, list)) {
    return nullptr;
  }
  ListEntries entries(list.value);
  ListEntry entry;
  while (entries.nextEntry(entry)) {
    if (entry.type == type) {
      uint64_t sector = placeRecord(record.volume, entry.recordNumber, entry.sequence);
      // Meeting a record of the chain ends this search instead of trying the next entry. Otherwise
      // two records naming each other would be loaded in turn up to the depth limit.
      if (inChain(chain, sector)) {
        return nullptr;
      }
      // `named` lives only for this pass; a cursor found in it survives by its own reference to
      // the buffer.
      MftRecord named(record.volume);
      if (named.loadRecord(sector, drive)) {
        return findThroughLists(named, type, drive, chain);
      }
    }
  }
  return nullptr;
}

std::unique_ptr<AttributeCursor> findThroughLists(const MftRecord& record, uint32_t type,
                                                  HANDLE drive, ListChain& chain) {
  ByteView buffer = record.view();
  uint32_t found = findInRecord(buffer, type);
  if (found != 0) {
    return std::unique_ptr<AttributeCursor>(new (std::nothrow)
                                                AttributeCursor(record.data, record.size, found));
  }
  // `depth` counts the records above this one, so at depth 7 the eighth record has been searched
  // but its list is not followed.
  if (drive == nullptr || chain.depth + 1 >= kMaxListDepth) {
    return nullptr;
  }
  // The record joins the chain before its list is read, so that an entry naming this same record
  // is caught too.
  chain.sectors[chain.depth++] = record.sector;
  std::unique_ptr<AttributeCursor> result = findInList(record, type, drive, chain);
  --chain.depth;
  return result;
}

}  // namespace

uint32_t walkAttributes(ByteView record, uint32_t position, uint32_t type, bool skip) {
  // The position has 64 bits so that adding a damaged length can't wrap: 0xFFFFFFF0 added at 0x38
  // leads past the end, where 32 bits would lead back to 0x28.
  uint64_t at = position;
  uint64_t end = record.size;
  // Every pass moves on by a length of at least 1 or ends, so the walk ends
  // within the buffer.
  while (at + 16 < end) {
    uint32_t atType = record.le32(at + kAttributeTypeOffset);
    // Tested before the type, so a search for the end marker itself finds nothing.
    if (atType == kAttributeEnd) {
      return 0;
    }
    if (!skip && atType == type) {
      return static_cast<uint32_t>(at);
    }
    uint32_t length = record.le32(at + kAttributeLengthOffset);
    if (length == 0) {
      return 0;
    }
    at += length;
    skip = false;
  }
  return 0;
}

uint32_t findInRecord(ByteView record, uint32_t type) {
  return walkAttributes(record, record.le16(kFirstAttributeOffsetOffset), type, false);
}

uint32_t findNextInRecord(ByteView record, uint32_t position, uint32_t type) {
  return walkAttributes(record, position, type, true);
}

// A null block gets size 0, so reads through the cursor see an empty view.
AttributeCursor::AttributeCursor(uint8_t* block, uint32_t blockSize, uint32_t position)
    : data(blockAddRef(block)), size(block != nullptr ? blockSize : 0), attribute(position) {}

AttributeCursor::~AttributeCursor() { blockRelease(data); }

bool AttributeCursor::nextAttribute(uint32_t type) {
  uint32_t next = findNextInRecord(ByteView{data, size}, attribute, type);
  if (next == 0) {
    return false;
  }
  attribute = next;
  return true;
}

ByteView attributeBytes(ByteView record, uint32_t position) {
  if (!record.has(position + static_cast<uint64_t>(kAttributeLengthOffset), 4)) {
    return ByteView{};
  }
  // `from` cuts a length that is too long: 0x200 at position 0x300 of a 1,024-byte record gives
  // 0x100 bytes.
  return record.from(position,
                     record.le32(position + static_cast<uint64_t>(kAttributeLengthOffset)));
}

bool residentValueOf(ByteView attribute, ByteView& value) {
  // A missing field would read as 0 and pass for an empty value, so presence is tested first.
  if (!attribute.has(kResidentValueLengthOffset, 4) ||
      !attribute.has(kResidentValueOffsetOffset, 2)) {
    return false;
  }
  uint32_t offset = attribute.le16(kResidentValueOffsetOffset);
  uint32_t length = attribute.le32(kResidentValueLengthOffset);
  // A value that reaches too far is refused, not cut: in an attribute of 0x60 bytes with offset
  // 0x18, a length of 0x48 passes and 0x49 fails.
  if (!attribute.has(offset, length)) {
    return false;
  }
  value = attribute.from(offset, length);
  return true;
}

bool residentAttributeList(ByteView record, ByteView& list) {
  uint32_t position = findInRecord(record, kAttributeList);
  if (position == 0) {
    return false;
  }
  ByteView attribute = attributeBytes(record, position);
  // The flag is tested before the value is read, because a non-resident attribute holds its
  // starting cluster at 0x10, not a length.
  return attribute.has(kAttributeNonResidentOffset, 1) &&
         attribute.le8(kAttributeNonResidentOffset) == 0 && residentValueOf(attribute, list);
}

ByteView AttributeCursor::header() const { return attributeBytes(ByteView{data, size}, attribute); }

bool AttributeCursor::residentValue(ByteView& value) const {
  return residentValueOf(header(), value);
}

uint32_t AttributeCursor::residentLength() const {
  // The field is not checked against the attribute's size, and it is a length only in a resident
  // attribute; 0 when the header ends before it.
  return header().le32(kResidentValueLengthOffset);
}

std::unique_ptr<AttributeCursor> findAttribute(const MftRecord& record, uint32_t type,
                                               HANDLE drive) {
  ListChain chain;
  chain.depth = 0;
  return findThroughLists(record, type, drive, chain);
}

namespace {

// The record header: the base record's reference, 0 in a base record.
constexpr uint32_t kBaseReferenceOffset = 0x20;  // 48-bit number, then the sequence number

// Records one visit loads at most: a file of 2,000 names fills about 300;
// a damaged list may name thousands.
constexpr size_t kMaxVisitedRecords = 1024;

uint32_t visitInRecord(const MftRecord& record, uint32_t type,
                       void (*visit)(void*, const AttributeCursor&), void* context) {
  uint32_t visited = 0;
  ByteView buffer = record.view();
  for (uint32_t at = findInRecord(buffer, type); at != 0; at = findNextInRecord(buffer, at, type)) {
    // The cursor is destroyed after each call, so `visit` must not keep its address.
    AttributeCursor cursor(record.data, record.size, at);
    visit(context, cursor);
    ++visited;
  }
  return visited;
}

}  // namespace

uint32_t visitAttributes(const MftRecord& record, uint32_t type, HANDLE drive,
                         void (*visit)(void*, const AttributeCursor&), void* context) {
  uint32_t visited = visitInRecord(record, type, visit, context);
  AttributeListValue list;
  if (drive == nullptr || !readAttributeList(record, drive, list)) {
    return visited;
  }
  uint64_t own = 0;
  // When the record's own number can't be had, the comparisons by number are left out, and the
  // sector test below keeps the record from being visited twice.
  bool numbered = headerRecordNumber(record, own);
  std::vector<uint64_t> loaded;
  ListEntries entries(list.value);
  ListEntry entry;
  while (entries.nextEntry(entry)) {
    // A record with several attributes of the type may have several entries: for records 40, 41,
    // 40 the second 40 is skipped.
    if (entry.type != type || (numbered && entry.recordNumber == own) ||
        std::find(loaded.begin(), loaded.end(), entry.recordNumber) != loaded.end()) {
      continue;
    }
    if (loaded.size() >= kMaxVisitedRecords) {
      return visited;
    }
    try {
      // Noted before loading, so a record that fails is not tried again and still counts toward
      // the limit.
      loaded.push_back(entry.recordNumber);
    } catch (const std::bad_alloc&) {
      return visited;
    }
    uint64_t sector = placeRecord(record.volume, entry.recordNumber, entry.sequence);
    if (sector == record.sector) {
      continue;
    }
    MftRecord holder(record.volume);
    // A record now used by another file can still load, so its base reference must name this file.
    // Only the 48-bit number is compared, not the sequence number.
    if (!holder.loadRecord(sector, drive) ||
        (numbered && holder.view().le48(kBaseReferenceOffset) != own)) {
      continue;
    }
    visited += visitInRecord(holder, type, visit, context);
  }
  return visited;
}
