// Interruptions of a run on POSIX: SIGINT, SIGTERM and SIGHUP are counted,
// SIGPIPE is ignored.
#include <signal.h>

#include "platform/platform.h"

namespace {

volatile sig_atomic_t interruptions = 0;

void countInterruption(int /*signal*/) {
  if (interruptions < 1000) {
    interruptions = interruptions + 1;
  }
}

}  // namespace

void watchInterruptions() {
  struct sigaction action = {};
  action.sa_handler = countInterruption;
  sigemptyset(&action.sa_mask);
  // A read or write that a signal meets goes on: the run decides when to end.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

uint32_t interruptionCount() { return static_cast<uint32_t>(interruptions); }
