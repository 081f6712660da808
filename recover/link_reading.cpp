#include "recover/link_reading.h"

#include <cstring>
#include <memory>

#include "ntfs/attribute.h"
#include "ntfs/mft_record.h"

namespace {

// The resident value of the record's first attribute of `type` without a
// name; false when it has none, or a non-resident one.
bool unnamedResidentValue(const MftRecord& record, HANDLE drive, uint32_t type, ByteView& value) {
  std::unique_ptr<AttributeCursor> attribute = findAttribute(record, type, drive);
  return attribute != nullptr && attribute->header().le8(kAttributeNonResidentOffset) == 0 &&
         attribute->header().le8(kAttributeNameLengthOffset) == 0 &&
         attribute->residentValue(value);
}

void store16(uint8_t* bytes, uint32_t offset, uint32_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// Symbolic link reparse data for a relative Interix target, with '\' for
// '/': the same name as substitute and print name.
void relativeSymbolicLinkData(FoundLink& link) {
  const LinkTarget& target = link.target;
  uint32_t nameBytes = 2 * target.length;
  uint32_t dataBytes = 12 + 2 * nameBytes;
  if (kReparseHeaderBytes + dataBytes > kMaxReparseBytes || nameBytes > 0xFFFF) {
    link.reparseBytes = 0;
    return;
  }
  uint8_t* bytes = link.reparse;
  memset(bytes, 0, kReparseHeaderBytes + 12);
  store16(bytes, 0, kReparseTagSymbolicLink & 0xFFFF);
  store16(bytes, 2, kReparseTagSymbolicLink >> 16);
  store16(bytes, 4, dataBytes);
  store16(bytes, 8, 0);
  store16(bytes, 10, nameBytes);
  store16(bytes, 12, nameBytes);
  store16(bytes, 14, nameBytes);
  store16(bytes, 16, kSymbolicLinkRelative);
  for (uint32_t copy = 0; copy < 2; ++copy) {
    uint32_t at = kReparseHeaderBytes + 12 + copy * nameBytes;
    for (uint32_t i = 0; i < target.length; ++i) {
      store16(bytes, at + 2 * i, target.text[i] == '/' ? '\\' : target.text[i]);
    }
  }
  link.reparseBytes = kReparseHeaderBytes + dataBytes;
}

}  // namespace

bool findLink(const MftRecord& record, HANDLE drive, uint32_t attributes, FoundLink& link) {
  ByteView value;
  if (unnamedResidentValue(record, drive, kAttributeReparsePoint, value)) {
    if (!parseReparseLink(value, link.target)) {
      return false;
    }
    // Set again as it was, no more than the header says it holds.
    uint32_t bytes = kReparseHeaderBytes + value.le16(4);
    if (bytes > value.size || bytes > kMaxReparseBytes) {
      bytes = 0;
    } else {
      memcpy(link.reparse, value.bytes, bytes);
    }
    link.reparseBytes = bytes;
    return true;
  }
  if ((attributes & FILE_ATTRIBUTE_SYSTEM) == 0 ||
      !unnamedResidentValue(record, drive, kAttributeData, value) ||
      !parseInterixLink(value, link.target)) {
    return false;
  }
  link.reparseBytes = 0;
  if (link.target.relative) {
    relativeSymbolicLinkData(link);
  }
  return true;
}

bool contentOffVolume(const MftRecord& record, HANDLE drive) {
  ByteView value;
  return unnamedResidentValue(record, drive, kAttributeReparsePoint, value) &&
         contentKeptElsewhere(reparseTag(value));
}
