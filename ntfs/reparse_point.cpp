#include "ntfs/reparse_point.h"

#include "ntfs/error_codes.h"

namespace {

// Symbolic link and mount point data, from the header's end on.
constexpr uint32_t kSubstituteOffsetOffset = 0x00;   // u16, from the path buffer
constexpr uint32_t kSubstituteLengthOffset = 0x02;   // u16, bytes
constexpr uint32_t kPrintOffsetOffset = 0x04;        // u16, from the path buffer
constexpr uint32_t kPrintLengthOffset = 0x06;        // u16, bytes
constexpr uint32_t kSymbolicLinkFlagsOffset = 0x08;  // u32, symbolic links only
constexpr uint32_t kMountPointPathsOffset = 0x08;
constexpr uint32_t kSymbolicLinkPathsOffset = 0x0C;

constexpr uint8_t kInterixMagic[kInterixMagicBytes] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};

constexpr uint32_t kTagDeduplication = 0x80000013;
constexpr uint32_t kTagHsm = 0xC0000004;
constexpr uint32_t kTagHsm2 = 0x80000006;
constexpr uint32_t kTagSingleInstance = 0x80000007;
constexpr uint32_t kTagWim = 0x80000008;
constexpr uint32_t kTagStorageSync = 0x8000001E;
constexpr uint32_t kTagOneDrive = 0x80000021;
constexpr uint32_t kTagProjectedFiles = 0x9000001C;
// Cloud files: 0x9000001A, its sixteen kinds in bits 12 to 15.
constexpr uint32_t kTagCloud = 0x9000001A;
constexpr uint32_t kTagCloudKindMask = 0x0000F000;

// Takes `bytes` bytes of UTF-16 at `offset` of `text` as the target. False
// for an empty or too long target, one with a NUL unit, or one not inside.
bool takeTarget(const ByteView& text, uint32_t offset, uint32_t bytes, LinkTarget& target) {
  if (bytes == 0 || bytes % 2 != 0 || bytes / 2 > kMaxLinkTargetUnits || !text.has(offset, bytes)) {
    return false;
  }
  uint32_t units = bytes / 2;
  for (uint32_t i = 0; i < units; ++i) {
    WCHAR unit = static_cast<WCHAR>(text.le16(offset + 2 * i));
    if (unit == 0) {
      return false;
    }
    target.text[i] = unit;
  }
  target.text[units] = 0;
  target.length = units;
  return true;
}

bool invalid() {
  SetLastError(ERROR_NTFS_INVALID);
  return false;
}

}  // namespace

uint32_t reparseTag(const ByteView& value) { return value.has(0, 4) ? value.le32(0) : 0; }

bool parseReparseLink(const ByteView& value, LinkTarget& target) {
  uint32_t tag = reparseTag(value);
  if (tag != kReparseTagSymbolicLink && tag != kReparseTagMountPoint) {
    return invalid();
  }
  // The data length bounds the data, whatever the attribute's value holds.
  ByteView data = value.from(kReparseHeaderBytes, value.le16(4));
  bool symbolic = tag == kReparseTagSymbolicLink;
  uint32_t pathsOffset = symbolic ? kSymbolicLinkPathsOffset : kMountPointPathsOffset;
  if (!data.has(0, pathsOffset)) {
    return invalid();
  }
  ByteView paths = data.from(pathsOffset);
  uint32_t printLength = data.le16(kPrintLengthOffset);
  bool taken = printLength != 0
                   ? takeTarget(paths, data.le16(kPrintOffsetOffset), printLength, target)
                   : takeTarget(paths, data.le16(kSubstituteOffsetOffset),
                                data.le16(kSubstituteLengthOffset), target);
  if (!taken) {
    return invalid();
  }
  target.kind = symbolic ? LinkKind::Symbolic : LinkKind::Junction;
  target.relative = symbolic && (data.le32(kSymbolicLinkFlagsOffset) & kSymbolicLinkRelative) != 0;
  return true;
}

bool parseInterixLink(const ByteView& content, LinkTarget& target) {
  if (!content.has(0, kInterixMagicBytes)) {
    return invalid();
  }
  for (uint32_t i = 0; i < kInterixMagicBytes; ++i) {
    if (content.bytes[i] != kInterixMagic[i]) {
      return invalid();
    }
  }
  if (!takeTarget(content, kInterixMagicBytes, content.size - kInterixMagicBytes, target)) {
    return invalid();
  }
  target.kind = LinkKind::Interix;
  target.relative = target.text[0] != '/' && target.text[0] != '\\';
  return true;
}

bool contentKeptElsewhere(uint32_t tag) {
  switch (tag) {
    case kTagDeduplication:
    case kTagHsm:
    case kTagHsm2:
    case kTagSingleInstance:
    case kTagWim:
    case kTagStorageSync:
    case kTagOneDrive:
    case kTagProjectedFiles:
      return true;
    default:
      return (tag & ~kTagCloudKindMask) == kTagCloud;
  }
}

void slashTarget(LinkTarget& target) {
  if (!target.relative) {
    return;
  }
  for (uint32_t i = 0; i < target.length; ++i) {
    if (target.text[i] == '\\') {
      target.text[i] = '/';
    }
  }
}
