// What a run that goes on from a sector (--from) needs to pass over the
// files an earlier run of the same recovery already made.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct Partition;
struct MftRecord;

// The bytes the content copy would write for the record's first $DATA,
// without reading any of them: the resident value's length, or the data
// size (less where the runs end before the valid data length). The sectors
// of its runs are recorded as copied, as the copy records them. False when
// the copy would give the file up at once (no $DATA, a header too short).
bool plannedContentLength(Partition& partition, const MftRecord& record, HANDLE drive,
                          uint64_t* length);
