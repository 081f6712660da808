// Write-behind of output files, for the Windows build: none. Every write
// is made by the call that asks for it.
#include "platform/platform.h"

void startWriteBehind() {}

void stopWriteBehind() {}

void tagOutputFiles(uint64_t /*tag*/) {}

BOOL writeBehindSucceeded(uint64_t* /*failedTag*/) { return TRUE; }

BOOL finishWriteBehind(uint64_t* /*failedTag*/) { return TRUE; }
