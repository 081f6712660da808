#include "ntfs/file_name.h"

bool holdsWholeName(ByteView value) {
  return value.has(0, kNameTextOffset) &&
         value.has(kNameTextOffset, 2 * static_cast<uint64_t>(value.le8(kNameLengthOffset)));
}

bool preferName(uint8_t previous, uint8_t candidate) {
  switch (previous) {
    case 0:
      return true;  // the first name, or after a POSIX name any name
    case 2:
      return candidate == 1 || candidate == 3;  // a DOS name gives way to a long one
    case 3:
      return candidate == 1;
    default:
      return false;
  }
}
