// LZX decompression of one WOF chunk on hostile bytes.
//
// The input's first two bytes (little-endian, modulo the window) choose the
// output's size, 1 to 32768 bytes; the rest is the chunk, in an exactly
// sized buffer, as is the output. The decoder must stay inside both and,
// when it accepts the chunk, give the same bytes every time.
#include <cstdint>
#include <vector>

#include "ntfs/lzx.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2 || size > 2 + 2 * kLzxWindowBytes) {
    return 0;
  }
  uint32_t outputSize = 1 + (bytes[0] | bytes[1] << 8) % kLzxWindowBytes;
  std::vector<uint8_t> compressed(bytes + 2, bytes + size);
  ByteView chunk{compressed.data(), static_cast<uint32_t>(compressed.size())};
  std::vector<uint8_t> first(outputSize, 0x00);
  std::vector<uint8_t> second(outputSize, 0xFF);
  bool accepted = decompressLzx(chunk, first.data(), outputSize);
  FUZZ_CHECK(decompressLzx(chunk, second.data(), outputSize) == accepted);
  if (accepted) {
    FUZZ_CHECK(first == second);  // every byte of the output written, from the input alone
  }
  return 0;
}
