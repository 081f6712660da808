// Terminal detection and the clock, for the status line of long runs.
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"

bool standardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

uint64_t monotonicMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}
