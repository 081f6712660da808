#include "ntfs/volume.h"

#include <cstring>

#include "ntfs/byte_view.h"
#include "ntfs/record_index.h"

namespace {

// The NTFS boot sector's fields read here.
constexpr uint32_t kOemIdOffset = 0x03;  // 8 bytes "NTFS    "
constexpr char kNtfsOemId[] = "NTFS    ";
constexpr uint32_t kOemIdLength = 8;
constexpr uint32_t kBytesPerSectorOffset = 0x0B;     // u16
constexpr uint32_t kClusterSectorsOffset = 0x0D;     // u8, or 2^-n above 0x80
constexpr uint32_t kClustersPerRecordOffset = 0x40;  // u8, or 2^-n bytes above 0x80

// A count of the boot sector's form: the value itself up to 0x80, else 2
// to the power of 256 less the value; 0 for a power past 2^31.
uint64_t decodeCount(uint8_t code) {
  if (code <= 0x80) {
    return code;
  }
  uint32_t power = 256u - code;
  return power <= 31 ? uint64_t{1} << power : 0;
}

// The record size the boot sector at absolute unit `sector` gives; 0 when
// it is no NTFS boot sector, its clusters are not the volume's, or the
// size is none taken.
uint32_t recordSizeAt(const Volume& volume, uint64_t sector, HANDLE drive) {
  uint8_t buffer[kSectorSize];
  DWORD got = 0;
  if (sector >= kSectorLimit || !seekDrive(drive, sector * kSectorSize) ||
      !readDrive(drive, buffer, kSectorSize, &got) || got != kSectorSize ||
      memcmp(buffer + kOemIdOffset, kNtfsOemId, kOemIdLength) != 0) {
    return 0;
  }
  ByteView boot{buffer, kSectorSize};
  uint64_t clusterBytes =
      decodeCount(boot.le8(kClusterSectorsOffset)) * boot.le16(kBytesPerSectorOffset);
  if (clusterBytes != uint64_t{volume.clusterSectors} * kSectorSize) {
    return 0;
  }
  uint8_t code = boot.le8(kClustersPerRecordOffset);
  uint64_t bytes = code <= 0x80 ? code * clusterBytes : decodeCount(code);
  return isRecordSize(bytes) ? static_cast<uint32_t>(bytes) : 0;
}

}  // namespace

void readRecordSize(Volume& volume, HANDLE drive) {
  uint32_t bytes = recordSizeAt(volume, volume.firstSector, drive);
  uint64_t driveSector = (volume.sectorBytes != 0 ? volume.sectorBytes : kSectorSize) / kSectorSize;
  if (bytes == 0 && volume.endSector >= volume.firstSector + driveSector) {
    bytes = recordSizeAt(volume, volume.endSector - driveSector, drive);
  }
  if (bytes != 0) {
    volume.recordBytes = bytes;
  }
}

void releaseVolume(Volume& volume) {
  releaseMftMap(volume.mftMap);
  destroyRecordIndex(volume.recordIndex);
  volume.recordIndex = nullptr;
}
