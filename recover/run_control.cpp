#include "recover/run_control.h"

#include <cstdio>

namespace {

bool logBroken = false;

}  // namespace

void noteLogFailure() { logBroken = true; }

bool logFailed() { return logBroken; }

bool stopRequested() { return logBroken || interruptionCount() >= 1; }

bool stopNowRequested() { return interruptionCount() >= 2; }

void endLogLine() {
  fputc('\n', stdout);
  flushLog();
}

void flushLog() {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    noteLogFailure();
  }
}
