#include "ntfs/sector_buffer.h"

#include "ntfs/shared_block.h"
#include "recover/partition.h"

SectorBuffer::~SectorBuffer() { release(); }

void SectorBuffer::release() {
  blockRelease(data);
  data = nullptr;
}

bool SectorBuffer::allocate(const Partition& partition) {
  return allocateSectors(partition.clusterSectors);
}

bool SectorBuffer::allocateSectors(uint32_t sectors) {
  release();
  size = sectors * kSectorSize;
  data = blockAlloc(size);
  return data != nullptr;
}

bool SectorBuffer::readAt(const Partition& partition, uint64_t sector, HANDLE drive) {
  if (data == nullptr && !allocate(partition)) {
    return false;
  }
  uint64_t offset = sector * kSectorSize;
  LONG high = static_cast<LONG>(offset >> 32);
  SetLastError(ERROR_SUCCESS);  // a position whose low part is 0xFFFFFFFF is no failure
  DWORD low = SetFilePointer(drive, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
    release();
    return false;
  }
  DWORD countRead = 0;
  if (ReadFile(drive, data, size, &countRead, nullptr) && countRead == size) {
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  release();
  SetLastError(ERROR_READ_FAULT);
  return false;
}
