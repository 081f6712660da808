#include "ntfs/volume.h"

#include "ntfs/record_places.h"

void releaseVolume(Volume& volume) {
  releaseMftMap(volume.mftMap);
  destroyRecordPlaces(volume.recordPlaces);
  volume.recordPlaces = nullptr;
}
