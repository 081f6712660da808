// LZX chunks against the tests' encoder: verbatim, aligned offset and
// uncompressed blocks alone and mixed, the E8 translation, chunks shorter
// than the window; then damaged and hand-made chunks.
#include "ntfs/lzx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/crafted_volume.h"
#include "tests/support/fixtures.h"
#include "tests/support/wof_encoders.h"

namespace {

bool decode(const Bytes& compressed, Bytes& output, size_t size) {
  output.assign(size, 0xA5);
  return decompressLzx(ByteView{compressed.data(), static_cast<uint32_t>(compressed.size())},
                       output.data(), static_cast<uint32_t>(size));
}

TEST(Lzx, DecodesWhatTheEncoderWrites) {
  struct Case {
    std::string name;
    Bytes data;
    std::vector<LzxBlockPlan> blocks;
  };
  const std::vector<Case> cases = {
      {"one verbatim block of the default size", sampleContent(32768, 1), {{1, 32768}}},
      {"one aligned offset block", sampleContent(32768, 2), {{2, 32768}}},
      {"one uncompressed block", sampleContent(32768, 3), {{3, 32768}}},
      {"a short last chunk", sampleContent(5000, 4), {{1, 5000}}},
      {"mixed blocks, an odd uncompressed one",
       sampleContent(32768, 5),
       {{1, 10000}, {3, 1001}, {2, 12000}, {1, 9767}}},
      {"codes carried from block to block", sampleContent(30000, 6), {{2, 15000}, {2, 15000}}},
      {"a run: long lengths", Bytes(32768, 0), {{1, 32768}}},
      {"E8 bytes at the very end stay",
       Bytes{0xE8, 1, 2, 3, 4, 0xE8, 9, 9, 9, 9, 0xE8, 5},
       {{1, 12}}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    Bytes compressed = encodeLzx(entry.data, entry.blocks);
    Bytes output;
    ASSERT_TRUE(decode(compressed, output, entry.data.size()));
    EXPECT_TRUE(output == entry.data);
  }
}

// An uncompressed block after a verbatim one starts its bytes at the next
// word, or after a whole word of padding when the header ends on a word:
// across these sizes the verbatim block ends at every bit of a word.
TEST(Lzx, UncompressedBlocksAlignAfterEveryEndOfTheBlockBefore) {
  Bytes data = sampleContent(8000, 7);
  for (uint32_t first = 2000; first < 2040; ++first) {
    SCOPED_TRACE(first);
    Bytes compressed = encodeLzx(data, {{1, first}, {3, 8000 - first}});
    Bytes output;
    ASSERT_TRUE(decode(compressed, output, data.size()));
    EXPECT_TRUE(output == data);
  }
}

TEST(Lzx, E8CallsAreTranslatedBack) {
  Bytes data = sampleContent(32768, 8);
  size_t calls = 0;
  for (size_t i = 0; i + 10 < data.size(); ++i) {
    calls += data[i] == 0xE8 ? 1 : 0;
  }
  ASSERT_GT(calls, 100u);
  Bytes translated = data;
  translateE8(translated);
  ASSERT_FALSE(translated == data);  // the encoder really changed them
  Bytes output;
  ASSERT_TRUE(decode(encodeLzx(data, {{2, 32768}}), output, data.size()));
  EXPECT_TRUE(output == data);
}

TEST(Lzx, DamagedChunksFail) {
  Bytes data = sampleContent(32768, 9);
  Bytes good = encodeLzx(data, {{1, 32768}});
  Bytes output;
  ASSERT_TRUE(decode(good, output, data.size()));
  Bytes uncompressed = encodeLzx(data, {{3, 32768}});
  Bytes pretree = encodeLzx(data, {{1, 32768}});
  // The first pretree's lengths: 4 bits each from bit 4 of the first word
  // on; all of them 1 asks for 20 one-bit codes.
  pretree[0] = 0x11;
  pretree[1] = 0x11;
  pretree[2] = 0x11;
  pretree[3] = 0x11;
  struct Case {
    std::string name;
    Bytes chunk;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"no input", Bytes{}, 100},
      {"block type 0", Bytes{0x00, 0x10}, 100},        // 000 1: type 0, default size
      {"block type 4", Bytes{0x00, 0x90}, 100},        // 100 1
      {"block size 0", Bytes{0x00, 0x20, 0, 0}, 100},  // 001 0 then 16 bits of 0
      {"an over-subscribed pretree", pretree, data.size()},
      {"compressed input cut short", Bytes(good.begin(), good.begin() + good.size() / 2),
       data.size()},
      {"uncompressed bytes cut short", Bytes(uncompressed.begin(), uncompressed.begin() + 1000),
       data.size()},
      {"a window too large", good, kLzxWindowBytes + 1},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_FALSE(decode(entry.chunk, output, entry.size));
  }
}

// An uncompressed block's header sets the repeated offsets. The first
// block makes 4 the last offset, the uncompressed block's header holds it,
// and the last block's match repeats it (slot 0). With the header's R0
// changed to 12 the same match copies from 12 bytes back.
TEST(Lzx, UncompressedBlockHeaderSetsTheRepeatedOffsets) {
  Bytes data = textBytes("abcdabcdxyzwxyzw");
  Bytes chunk = encodeLzx(data, {{1, 8}, {3, 4}, {1, 4}});
  Bytes output;
  ASSERT_TRUE(decode(chunk, output, data.size()));
  EXPECT_EQ(output, data);
  Bytes raw = textBytes("xyzw");
  auto found = std::search(chunk.begin(), chunk.end(), raw.begin(), raw.end());
  ASSERT_NE(found, chunk.end());
  size_t r0 = static_cast<size_t>(found - chunk.begin()) - 12;
  ASSERT_EQ(chunk[r0], 4);
  chunk[r0] = 12;
  ASSERT_TRUE(decode(chunk, output, data.size()));
  EXPECT_EQ(output, textBytes("abcdabcdxyzwabcd"));
}

}  // namespace
