#include "ntfs/run_list.h"

#include <new>

#include "ntfs/attribute.h"
#include "ntfs/byte_view.h"
#include "ntfs/shared_block.h"

RunReader::RunReader(uint8_t* block, uint32_t blockSize, uint32_t runListOffset)
    : data(blockAddRef(block)),
      size(block != nullptr ? blockSize : 0),
      runList(runListOffset),
      position(runListOffset) {}

namespace {

// Extents a stream may have in other records: a list in one record's
// buffer names fewer.
constexpr uint32_t kMaxSegments = 4096;

// Where the cursor attribute's bytes end in its buffer: its run list is
// read no further, so it never runs on into the next attribute.
uint32_t attributeEnd(const AttributeCursor& cursor) {
  return cursor.attribute + cursor.header().size;
}

// The offset of the cursor attribute's run list in its buffer; the
// attribute's end (nothing to decode) when the offset lies outside it.
uint32_t runListOf(const AttributeCursor& cursor) {
  ByteView header = cursor.header();
  uint64_t end = attributeEnd(cursor);
  uint64_t runList = end;
  if (header.has(kRunListOffsetOffset, 2)) {
    uint64_t at = static_cast<uint64_t>(cursor.attribute) + header.le16(kRunListOffsetOffset);
    if (at < end) {
      runList = at;
    }
  }
  return static_cast<uint32_t>(runList);
}

}  // namespace

RunReader::~RunReader() {
  for (uint32_t i = 0; i < segmentCount; ++i) {
    blockRelease(segments[i].data);
  }
  delete[] segments;
  blockRelease(data);
}

bool RunReader::firstRun() {
  position = runList;
  segment = 0;
  lcn = 0;
  runLength = 0;
  sparse = false;
  started = true;
  return nextRun();
}

bool RunReader::appendSegment(const AttributeCursor& cursor) {
  if (segments == nullptr) {
    segments = new (std::nothrow) RunSegment[kMaxSegments];
    if (segments == nullptr) {
      return false;
    }
  }
  if (segmentCount == kMaxSegments) {
    return false;
  }
  segments[segmentCount++] =
      RunSegment{blockAddRef(cursor.data), attributeEnd(cursor), runListOf(cursor)};
  return true;
}

bool RunReader::nextRun() {
  if (!started) {
    return false;
  }
  // The end marker of a list leads into the next one, if one is appended;
  // a walk that ends there after all leaves the reader as it was.
  uint32_t wasSegment = segment;
  uint32_t wasPosition = position;
  uint64_t wasLcn = lcn;
  ByteView bytes{segment == 0 ? data : segments[segment - 1].data,
                 segment == 0 ? size : segments[segment - 1].size};
  while (segment < segmentCount && bytes.has(position, 1) && bytes.le8(position) == 0) {
    const RunSegment& next = segments[segment++];
    bytes = ByteView{next.data, next.size};
    position = next.runList;
    lcn = 0;
  }
  if (decodeHere()) {
    return true;
  }
  segment = wasSegment;
  position = wasPosition;
  lcn = wasLcn;
  return false;
}

bool RunReader::decodeHere() {
  ByteView bytes{segment == 0 ? data : segments[segment - 1].data,
                 segment == 0 ? size : segments[segment - 1].size};
  if (!bytes.has(position, 1)) {
    return false;
  }
  uint8_t header = bytes.le8(position);
  uint32_t lengthBytes = header & 0x0F;
  uint32_t offsetBytes = header >> 4;
  if (header == 0 || lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8) {
    return false;
  }
  uint64_t fields = static_cast<uint64_t>(position) + 1;
  if (!bytes.has(fields, lengthBytes + offsetBytes)) {
    return false;
  }
  uint64_t delta = bytes.leBytes(fields + lengthBytes, offsetBytes);
  if (offsetBytes > 0 && offsetBytes < 8 && (delta >> (8 * offsetBytes - 1)) != 0) {
    delta |= ~static_cast<uint64_t>(0) << (8 * offsetBytes);  // two's complement: extend the sign
  }
  runLength = bytes.leBytes(fields, lengthBytes);
  position = static_cast<uint32_t>(fields + lengthBytes + offsetBytes);
  // Only a run without offset bytes is sparse. An offset field of zeros is a
  // step of 0: the first run of $Boot lies at cluster 0, and its clusters
  // are on the disk like any other.
  sparse = offsetBytes == 0;
  lcn += delta;  // modulo 2^64, as a signed step; 0 for a sparse run
  return true;
}

std::unique_ptr<RunReader> createRunReader(const AttributeCursor& cursor) {
  return std::unique_ptr<RunReader>(
      new (std::nothrow) RunReader(cursor.data, attributeEnd(cursor), runListOf(cursor)));
}
