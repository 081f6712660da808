#include "ntfs/volume_bitmap.h"

#include <memory>
#include <new>

#include "ntfs/attribute.h"
#include "ntfs/file_name.h"
#include "ntfs/mft_record.h"
#include "ntfs/record_places.h"
#include "ntfs/run_list.h"
#include "ntfs/sector_buffer.h"
#include "ntfs/volume.h"

namespace {

constexpr uint64_t kBitmapRecord = 6;
constexpr uint64_t kRootRecord = 5;
constexpr uint32_t kMaxBitmapExtents = 4096;  // a bitmap in more pieces is taken no further

struct BitmapExtent {
  uint64_t vcn;  // first cluster of the bitmap's own stream
  uint64_t lcn;  // where it lies on the volume
  uint64_t clusters;
};

// True when one of the record's names is "$Bitmap" in the root directory.
bool namedBitmap(const MftRecord& record) {
  static const char kName[] = "$Bitmap";
  std::unique_ptr<AttributeCursor> names = findAttribute(record, kAttributeFileName, nullptr);
  if (names == nullptr) {
    return false;
  }
  do {
    ByteView value;
    if (!names->residentValue(value) || !holdsWholeName(value) ||
        value.le48(kNameParentOffset) != kRootRecord ||
        value.le8(kNameLengthOffset) != sizeof kName - 1) {
      continue;
    }
    bool same = true;
    for (uint32_t i = 0; i + 1 < sizeof kName; ++i) {
      same = same && value.le16(kNameTextOffset + 2 * i) == static_cast<uint16_t>(kName[i]);
    }
    if (same) {
      return true;
    }
  } while (names->nextAttribute(kAttributeFileName));
  return false;
}

// The unnamed non-resident $DATA of the record, in the record itself.
std::unique_ptr<AttributeCursor> unnamedStream(const MftRecord& record) {
  std::unique_ptr<AttributeCursor> data = findAttribute(record, kAttributeData, nullptr);
  while (data != nullptr) {
    ByteView header = data->header();
    if (header.has(0, kDataSizeOffset + 8) && header.le8(kAttributeNonResidentOffset) != 0 &&
        header.le8(kAttributeNameLengthOffset) == 0 && header.le64(kStartingVcnOffset) == 0) {
      return data;
    }
    if (!data->nextAttribute(kAttributeData)) {
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

struct VolumeBitmap {
  Volume& volume;
  uint64_t bits = 0;  // clusters the bitmap tells of: its data size x 8
  BitmapExtent extents[kMaxBitmapExtents];
  uint32_t extentCount = 0;
  SectorBuffer cluster;              // the bitmap cluster read last
  uint64_t clusterVcn = UINT64_MAX;  // its place in the bitmap's stream; none yet
  bool clusterRead = false;          // whether that read succeeded

  explicit VolumeBitmap(Volume& owner) : volume(owner) {}

  // The bitmap's cluster `vcn` in the buffer; false when it lies in no
  // extent or can't be read.
  bool hold(uint64_t vcn, HANDLE drive) {
    if (vcn == clusterVcn) {
      return clusterRead;
    }
    clusterVcn = vcn;
    clusterRead = false;
    for (uint32_t i = 0; i < extentCount; ++i) {
      const BitmapExtent& extent = extents[i];
      if (vcn >= extent.vcn && vcn - extent.vcn < extent.clusters) {
        clusterRead =
            cluster.readAt(volume, clusterSector(volume, extent.lcn + (vcn - extent.vcn)), drive);
        break;
      }
    }
    return clusterRead;
  }
};

VolumeBitmap* loadVolumeBitmap(Volume& volume, HANDLE drive) {
  MftRecord record(volume);
  if (!record.loadRecord(placeRecord(volume, kBitmapRecord, 0), drive) ||
      (record.flags() & kRecordInUse) == 0 || !namedBitmap(record)) {
    return nullptr;
  }
  std::unique_ptr<AttributeCursor> data = unnamedStream(record);
  if (data == nullptr) {
    return nullptr;
  }
  std::unique_ptr<RunReader> runs = createRunReader(*data);
  std::unique_ptr<VolumeBitmap> bitmap(new (std::nothrow) VolumeBitmap(volume));
  if (runs == nullptr || bitmap == nullptr) {
    return nullptr;
  }
  uint64_t dataSize = data->header().le64(kDataSizeOffset);
  bitmap->bits = dataSize <= UINT64_MAX / 8 ? dataSize * 8 : UINT64_MAX;
  uint64_t vcn = 0;
  for (bool more = runs->firstRun(); more && bitmap->extentCount < kMaxBitmapExtents;
       more = runs->nextRun()) {
    if (!runs->sparse && runs->runLength != 0) {
      bitmap->extents[bitmap->extentCount++] = BitmapExtent{vcn, runs->lcn, runs->runLength};
    }
    if (runs->runLength > UINT64_MAX - vcn) {
      break;
    }
    vcn += runs->runLength;
  }
  if (bitmap->extentCount == 0) {
    return nullptr;
  }
  return bitmap.release();
}

void destroyVolumeBitmap(VolumeBitmap* bitmap) { delete bitmap; }

ClusterState clusterState(VolumeBitmap& bitmap, uint64_t lcn, uint64_t count, HANDLE drive,
                          uint64_t* same) {
  count = count == 0 ? 1 : count;
  *same = count;
  if (lcn >= bitmap.bits) {
    return ClusterState::Unknown;
  }
  uint64_t clusterBits = static_cast<uint64_t>(bitmap.volume.clusterSectors) * kSectorSize * 8;
  if (clusterBits == 0) {
    return ClusterState::Unknown;
  }
  uint64_t vcn = lcn / clusterBits;
  uint64_t bit = lcn % clusterBits;
  // Within one cluster of the bitmap, and within the bits it tells of.
  uint64_t span = clusterBits - bit;
  span = span < bitmap.bits - lcn ? span : bitmap.bits - lcn;
  span = span < count ? span : count;
  if (!bitmap.hold(vcn, drive)) {
    *same = span;
    return ClusterState::Unknown;
  }
  ByteView bytes = bitmap.cluster.view();
  auto allocated = [&](uint64_t at) { return (bytes.le8(at / 8) >> (at % 8) & 1) != 0; };
  bool first = allocated(bit);
  uint64_t run = 1;
  while (run < span && allocated(bit + run) == first) {
    ++run;
  }
  *same = run;
  return first ? ClusterState::Allocated : ClusterState::Free;
}
