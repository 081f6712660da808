/*
 * Combines a log failure, which is never cleared once set, with the interruption count to answer
 * whether a run should stop.
 */
#include "recover/run_control.h"

#include <cstdio>

namespace {

bool logBroken = false;
DWORD logReason = ERROR_SUCCESS;  // the system's reason of the first write that failed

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
  if (!flushStandardOutput()) {
    // Tested before noteLogFailure sets the flag, so a later failed flush can't replace the first
    // reason.
    if (!logBroken) {
      logReason = GetLastError();
    }
    noteLogFailure();
  }
}

DWORD logFailureReason() { return logReason; }
