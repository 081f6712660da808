// The NTFS volume under recovery: where it lies on the drive, its cluster
// and record sizes, and what is known of its MFT.
//
// Sector numbers here are absolute on the drive and count kSectorSize
// (512-byte) units, whatever the drive's own sector size: a drive of
// 4096-byte sectors has its sector n at unit 8n. Every MFT record and
// cluster begins on such a unit.
#pragma once

#include <cstdint>

#include "ntfs/mft_map.h"
#include "platform/platform.h"

struct RecordIndex;

// The first unit whose byte position no longer fits a signed 64-bit file
// position: no sector from here on is read, and every sum that would reach
// it is taken as reaching it.
constexpr uint64_t kSectorLimit = uint64_t{1} << 54;

// The largest cluster NTFS makes: 2 MiB, 4096 units.
constexpr uint32_t kMaxClusterSectors = 4096;

// MFT records are 1024 bytes unless the volume says otherwise; the sizes
// taken are powers of two from 1024 to 4096.
constexpr uint32_t kDefaultRecordBytes = 1024;
constexpr uint32_t kMaxRecordBytes = 4096;

// Zero in every field until the caller fills in the geometry; the MFT's map
// is learned from record 0 or its mirror, the record index made by a first
// pass when neither tells it, and the record size from the records when the
// boot sector does not give it.
struct Volume {
  uint64_t firstSector;      // absolute unit of the volume's first sector
  uint64_t endSector;        // the scan stops before this absolute unit
  uint64_t mftOffset;        // units from firstSector to the MFT
  uint32_t clusterSectors;   // units per cluster, a power of two up to 4096
  uint32_t sectorBytes;      // bytes of one of the drive's own sectors (0: 512)
  uint32_t recordBytes;      // bytes of one MFT record; 0 while unknown
  MftMap mftMap;             // the MFT's own extents, once known
  RecordIndex* recordIndex;  // the records found by a first pass; null when none was made
};

// The absolute unit at which logical cluster `lcn` of the volume begins;
// kSectorLimit when that lies there or beyond (also when the sum would
// overflow), so that no read lands anywhere a wrapped sum would put it.
inline uint64_t clusterSector(const Volume& volume, uint64_t lcn) {
  uint64_t cluster = volume.clusterSectors;
  if (volume.firstSector >= kSectorLimit ||
      (cluster != 0 && lcn > (kSectorLimit - 1 - volume.firstSector) / cluster)) {
    return kSectorLimit;
  }
  return volume.firstSector + lcn * cluster;
}

// True for the MFT record sizes taken: 1024, 2048 and 4096 bytes.
inline bool isRecordSize(uint64_t bytes) {
  return bytes >= kDefaultRecordBytes && bytes <= kMaxRecordBytes && (bytes & (bytes - 1)) == 0;
}

// Bytes of one MFT record of the volume: the size known, else 1024.
inline uint32_t recordBytesOf(const Volume& volume) {
  return volume.recordBytes != 0 ? volume.recordBytes : kDefaultRecordBytes;
}

// Units of one MFT record of the volume.
inline uint32_t recordSectorsOf(const Volume& volume) {
  return recordBytesOf(volume) / kSectorSize;
}

// Takes the MFT record size from the volume's boot sector (0x40, clusters
// per record, or for a value above 0x80 a record of 2 to the power of 256
// less the value bytes), or from its backup in the drive sector just before
// endSector, when one of them is an NTFS boot sector of the volume's
// cluster size and names a size from 1024 to 4096 bytes. Leaves the size
// unknown otherwise; its records then tell it (MftRecord::loadRecord).
void readRecordSize(Volume& volume, HANDLE drive);

// Frees the MFT map and the record index; the geometry stays.
void releaseVolume(Volume& volume);
