// Read-ahead of the drive: a raw disk on Windows is read past the system's
// cache, so bytes read ahead would have nowhere to wait for the scan.
#include "platform/drive_reads.h"

void readDriveAhead(HANDLE /*drive*/, uint64_t /*offset*/, uint64_t /*limit*/) {}

void stopReadingAhead(HANDLE /*drive*/) {}
