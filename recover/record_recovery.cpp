#include "recover/record_recovery.h"

int recoverRecord(Partition& /*partition*/, uint64_t /*sector*/, HANDLE /*drive*/) { return 1; }

bool preferName(uint8_t previous, uint8_t candidate) {
  (void)previous;
  (void)candidate;
  return false;
}
