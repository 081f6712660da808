// The $FILE_NAME attribute's value, and the choice among a record's names.
#pragma once

#include <cstdint>

#include "ntfs/byte_view.h"

// $FILE_NAME value fields (offsets from the value's first byte).
constexpr uint32_t kNameParentOffset = 0x00;        // 48-bit record number
constexpr uint32_t kNameCreationOffset = 0x08;      // u64
constexpr uint32_t kNameModificationOffset = 0x10;  // u64
constexpr uint32_t kNameAccessOffset = 0x20;        // u64
constexpr uint32_t kNameFlagsOffset = 0x38;         // u32
constexpr uint32_t kNameLengthOffset = 0x40;        // u8, UTF-16 units
constexpr uint32_t kNameSpaceOffset = 0x41;         // u8
constexpr uint32_t kNameTextOffset = 0x42;          // the name, UTF-16

// The namespace of a DOS 8.3 name that stands beside a long name of the same
// file in the same directory: an alias, not a name of its own.
constexpr uint8_t kDosNameSpace = 2;

// True when the value holds its fixed fields and the whole name its length
// gives.
bool holdsWholeName(ByteView value);

// True when a name of namespace `candidate` replaces the name taken so far,
// of namespace `previous` (0 while none has been taken).
bool preferName(uint8_t previous, uint8_t candidate);
