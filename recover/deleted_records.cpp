#include "recover/deleted_records.h"

#include "ntfs/mft_record.h"

const WCHAR kDeletedDirectory[] = WIDE("[deleted]");
const WCHAR kLostDirectory[] = WIDE("[lost]");

uint16_t sequenceAfterFree(uint16_t sequence) {
  if (sequence == 0) {
    return 0;
  }
  return sequence == 0xFFFF ? 1 : static_cast<uint16_t>(sequence + 1);
}

ParentState classifyParent(uint16_t flags, uint16_t sequence, uint16_t referenceSequence) {
  if ((flags & kRecordIsDirectory) == 0) {
    return ParentState::Lost;
  }
  bool inUse = (flags & kRecordInUse) != 0;
  if (referenceSequence == 0) {
    return inUse ? ParentState::Live : ParentState::Deleted;
  }
  if (inUse) {
    return sequence == referenceSequence ? ParentState::Live : ParentState::Lost;
  }
  // Freed once since the reference was made (or by a system that does not
  // raise the number): the parent. Freed again after another file took it:
  // not.
  return sequence == referenceSequence || sequence == sequenceAfterFree(referenceSequence)
             ? ParentState::Deleted
             : ParentState::Lost;
}
