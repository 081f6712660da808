#include "recover/log.h"

#include <cstdio>

namespace {

bool isControl(WCHAR unit) { return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F); }

}  // namespace

void writeLogName(const WCHAR* name) {
  // Runs of plain units go out whole, through the wide output; a run is
  // never cut between the two halves of a surrogate pair.
  constexpr uint32_t kRunUnits = 64;
  WCHAR run[kRunUnits + 1];
  uint32_t length = 0;
  for (const WCHAR* unit = name;; ++unit) {
    bool lowHalf = *unit >= 0xDC00 && *unit <= 0xDFFF;
    if (*unit == 0 || isControl(*unit) || (length >= kRunUnits - 1 && !lowHalf)) {
      if (length != 0) {
        run[length] = 0;
        writeWideText(run);
        length = 0;
      }
      if (*unit == 0) {
        return;
      }
      if (isControl(*unit)) {
        printf("\\x%02X", static_cast<unsigned>(*unit));
        continue;
      }
    }
    run[length++] = *unit;
  }
}
