// How long a name an NTFS directory entry holds.
#include "platform/platform.h"

bool nameFits(const WCHAR* name) { return wideLength(name) <= 255; }
