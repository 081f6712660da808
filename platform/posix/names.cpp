// Names from the disk as entries of a POSIX directory.
//
// A POSIX name may hold any byte but "/" and NUL, and "." and ".." are taken.
// A name can't hold NUL (it ends there), so "/" becomes "_", and "." and ".."
// become "_." and "_..". Every other name stays as it is.
#include "platform/platform.h"

void makeSafeName(WCHAR* name, uint32_t capacity) {
  for (uint32_t i = 0; name[i] != 0; ++i) {
    if (name[i] == u'/') {
      name[i] = u'_';
    }
  }
  bool dots = name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
  uint32_t length = wideLength(name);
  if (dots && length + 2 <= capacity) {
    for (uint32_t i = length + 1; i > 0; --i) {
      name[i] = name[i - 1];
    }
    name[0] = u'_';
  }
}
