// Interruptions of a run on Windows: the console's control events, counted
// by a handler that the system calls on a thread of its own.
#include "platform/platform.h"

namespace {

volatile LONG interruptions = 0;

BOOL WINAPI countInterruption(DWORD event) {
  InterlockedIncrement(&interruptions);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this returns, and gives it a
    // few seconds: the run ends at once (a second interruption) and has
    // them to do so.
    InterlockedIncrement(&interruptions);
    Sleep(4500);
  }
  return TRUE;  // handled: the process is not ended for Ctrl+C
}

}  // namespace

void watchInterruptions() { SetConsoleCtrlHandler(countInterruption, TRUE); }

uint32_t interruptionCount() { return static_cast<uint32_t>(interruptions); }
