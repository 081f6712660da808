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

RunReader::~RunReader() { blockRelease(data); }

bool RunReader::firstRun() {
  position = runList;
  lcn = 0;
  runLength = 0;
  sparse = false;
  started = true;
  return nextRun();
}

bool RunReader::nextRun() {
  if (!started) {
    return false;
  }
  ByteView bytes{data, size};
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
  sparse = delta == 0;
  if (!sparse) {
    lcn += delta;  // modulo 2^64, as a signed step
  }
  return true;
}

std::unique_ptr<RunReader> createRunReader(const AttributeCursor& cursor) {
  ByteView header = cursor.header();
  // A run list offset outside the buffer leaves the reader with nothing to decode.
  uint64_t runList = cursor.size;
  if (header.has(kRunListOffsetOffset, 2)) {
    uint64_t at = static_cast<uint64_t>(cursor.attribute) + header.le16(kRunListOffsetOffset);
    if (at < cursor.size) {
      runList = at;
    }
  }
  return std::unique_ptr<RunReader>(
      new (std::nothrow) RunReader(cursor.data, cursor.size, static_cast<uint32_t>(runList)));
}
