// LZNT1 decompression of one compression unit on hostile bytes.
//
// The input's first byte chooses the room for the output, 1 to 16 chunks of
// 4096 bytes; the rest is the unit as its clusters hold it, in an exactly
// sized buffer. The decoder must stay inside both buffers and, when it
// accepts the unit, fill the whole output, reporting no more produced than
// there is room for.
#include <cstdint>
#include <vector>

#include "ntfs/lznt1.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0 || size > 16 * kLznt1ChunkBytes + 1) {
    return 0;
  }
  uint32_t outputSize = (bytes[0] % 16 + 1) * kLznt1ChunkBytes;
  std::vector<uint8_t> compressed(bytes + 1, bytes + size);
  std::vector<uint8_t> output(outputSize, 0xA5);
  uint32_t produced = 0;
  ByteView unit{compressed.data(), static_cast<uint32_t>(compressed.size())};
  if (decompressLznt1(unit, output.data(), outputSize, produced)) {
    FUZZ_CHECK(produced <= outputSize);
    for (uint32_t i = produced; i < outputSize; ++i) {
      FUZZ_CHECK(output[i] == 0);  // what the chunks leave is zeros
    }
  }
  return 0;
}
