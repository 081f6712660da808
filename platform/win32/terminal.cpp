// Console detection and the clock, for the status line of long runs.
#include "platform/platform.h"

bool standardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

uint64_t monotonicMilliseconds() {
  // GetTickCount wraps after 49.7 days; the wraps are counted here, since
  // the clock is read far more often than that.
  static DWORD last = 0;
  static uint64_t wraps = 0;
  DWORD now = GetTickCount();
  if (now < last) {
    ++wraps;
  }
  last = now;
  return (wraps << 32) | now;
}
