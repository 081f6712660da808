#include "ntfs/sector_buffer.h"

#include "ntfs/shared_block.h"
#include "ntfs/volume.h"

SectorBuffer::~SectorBuffer() { release(); }

void SectorBuffer::release() {
  blockRelease(data);
  data = nullptr;
}

bool SectorBuffer::allocate(const Volume& volume) { return allocateSectors(volume.clusterSectors); }

bool SectorBuffer::allocateSectors(uint32_t sectors) {
  release();
  size = sectors * kSectorSize;
  data = blockAlloc(size);
  return data != nullptr;
}

bool SectorBuffer::readAt(const Volume& volume, uint64_t sector, HANDLE drive) {
  if (data == nullptr && !allocate(volume)) {
    return false;
  }
  // A unit at the limit or beyond has no byte position; one nearly there
  // would wrap it.
  if (sector >= kSectorLimit) {
    release();
    SetLastError(ERROR_SECTOR_NOT_FOUND);
    return false;
  }
  if (!seekDrive(drive, sector * kSectorSize)) {
    release();
    return false;
  }
  DWORD countRead = 0;
  if (!readDrive(drive, data, size, &countRead)) {
    release();  // the read's own reason stays
    return false;
  }
  if (countRead != size) {
    // The drive ends inside the buffer: the rest is not there to read.
    release();
    SetLastError(ERROR_SECTOR_NOT_FOUND);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}
