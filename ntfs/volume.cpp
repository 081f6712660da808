#include "ntfs/volume.h"

#include "ntfs/record_index.h"

void releaseVolume(Volume& volume) {
  releaseMftMap(volume.mftMap);
  destroyRecordIndex(volume.recordIndex);
  volume.recordIndex = nullptr;
}
