// What a file's reparse point says: a symbolic link, a junction (mount
// point) or the Interix link ntfs-3g writes, each with the target it names,
// and the tags whose content another program keeps off the volume.
//
// A target is text from the disk: it is only ever stored as a link's
// content, never resolved or followed.
#pragma once

#include <cstdint>

#include "ntfs/byte_view.h"
#include "platform/platform.h"

// The reparse data's header (the value of the $REPARSE_POINT attribute).
constexpr uint32_t kReparseHeaderBytes = 8;  // tag u32, data length u16, reserved u16

constexpr uint32_t kReparseTagMountPoint = 0xA0000003;
constexpr uint32_t kReparseTagSymbolicLink = 0xA000000C;

// A symbolic link's flag: the target is relative to the link's directory.
constexpr uint32_t kSymbolicLinkRelative = 0x1;

// The Interix link: a file with the system bit whose content is this magic
// and the target in UTF-16, without a terminator.
constexpr uint32_t kInterixMagicBytes = 8;

// The longest target taken, in UTF-16 units (a reparse point holds at most
// 16 KiB of data; POSIX targets hold at most 4095 bytes).
constexpr uint32_t kMaxLinkTargetUnits = 4095;

enum class LinkKind : uint8_t { Symbolic, Junction, Interix };

struct LinkTarget {
  LinkKind kind;
  bool relative;    // relative to the link's own directory
  uint32_t length;  // units of `text`, before its terminator
  WCHAR text[kMaxLinkTargetUnits + 1];
};

// The tag of the reparse data `value`; 0 when it is shorter than a tag.
uint32_t reparseTag(const ByteView& value);

// Reads a symbolic link's or a junction's reparse data. The target is the
// print name, the one Windows shows, or the substitute name when the print
// name is empty. False (ERROR_NTFS_INVALID) when the data is of another tag,
// or when its names do not lie inside it, or the target is empty, holds a
// NUL unit or is longer than kMaxLinkTargetUnits.
bool parseReparseLink(const ByteView& value, LinkTarget& target);

// Reads the first bytes of a file's content as an Interix link: the magic,
// then the target, one UTF-16 unit per two bytes up to the content's end
// (`content` holds all of it). A target that begins with '/' is absolute.
// False under the same conditions as parseReparseLink.
bool parseInterixLink(const ByteView& content, LinkTarget& target);

// True for the tags of files whose content another program keeps elsewhere
// (cloud files, deduplication's chunk store, hierarchical storage, single
// instance storage, a WIM image): their $DATA on this volume is not the
// file.
bool contentKeptElsewhere(uint32_t tag);

// Rewrites a relative target for POSIX: '\' becomes '/'. An absolute target
// stays as stored.
void slashTarget(LinkTarget& target);
