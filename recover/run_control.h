// When a run ends before its range does: on an interruption (a signal, a
// console's control event), or when its log can no longer be written.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The reason a run that ended early leaves in the last-error value.
constexpr DWORD kRunInterrupted = ERROR_OPERATION_ABORTED;

// Ends the run after the file being copied, as a first interruption does:
// the hook for a log that can no longer be written.
void noteLogFailure();

// True once the log could no longer be written.
bool logFailed();

// True once the run is to end after the current file.
bool stopRequested();

// True once it is to end at once: a second interruption. The file being
// written is then removed.
bool stopNowRequested();

// Ends a line of the log and hands it to the system at once, so that an
// interruption or a crash loses no line; a failed write counts as
// noteLogFailure.
void endLogLine();

// Hands what the log holds to the system; as endLogLine for a failure.
void flushLog();

// The system's reason for the first write of the log that failed.
DWORD logFailureReason();
