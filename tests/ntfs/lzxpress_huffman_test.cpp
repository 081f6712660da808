// LZXPRESS Huffman against the tests' encoder: literals with codes of every
// length, matches with each form of length, blocks past 64 KiB, and
// damaged streams; then hand-made streams for the forms the encoder does
// not write.
#include "ntfs/lzxpress_huffman.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/wof_encoders.h"

namespace {

bool decode(const Bytes& compressed, Bytes& output, size_t size) {
  output.assign(size, 0xA5);
  return decompressXpressHuffman(
      ByteView{compressed.data(), static_cast<uint32_t>(compressed.size())}, output.data(),
      static_cast<uint32_t>(size));
}

// Bytes whose frequencies fall off steeply: codes of up to 15 bits, most of
// them longer than the fast table's.
Bytes skewedLiterals(size_t size) {
  Bytes data;
  for (size_t i = 0; data.size() < size; ++i) {
    for (uint32_t symbol = 0; symbol < 256 && data.size() < size; ++symbol) {
      if (i % (symbol / 16 + 1) == 0 || symbol < 4) {
        data.push_back(static_cast<uint8_t>(symbol));
      }
    }
  }
  return data;
}

TEST(XpressHuffman, DecodesWhatTheEncoderWrites) {
  struct Case {
    std::string name;
    Bytes data;
    bool matches;
  };
  std::vector<Case> cases = {
      {"one byte", Bytes{0x41}, true},
      {"text of a 4K chunk", sampleContent(4096, 1), true},
      {"an 8K chunk", sampleContent(8192, 2), true},
      {"a 16K chunk", sampleContent(16384, 3), true},
      {"a last chunk of odd size", sampleContent(5001, 4), true},
      {"literals only, long codes", skewedLiterals(16384), false},
      {"a run: length byte and u16 forms", Bytes(16384, 0x20), true},
      {"the last length in a byte", Bytes(1 + 3 + 15 + 254, 7), true},
      {"past one block", sampleContent(65536 + 20000, 5), true},
  };
  Bytes edges = Bytes(1 + 3 + 15, 'x');  // a literal, then the first length in a byte
  edges.push_back('y');
  edges.insert(edges.end(), 1 + 3 + 15 + 255, 'z');  // then the first in a u16
  cases.push_back({"first byte and u16 lengths", edges, true});
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    Bytes compressed = encodeXpressHuffman(entry.data, 65538, entry.matches);
    Bytes output;
    ASSERT_TRUE(decode(compressed, output, entry.data.size()));
    EXPECT_TRUE(output == entry.data);
  }
}

// A table where 'a' and the match symbol of offset 1 and length 15 have
// one-bit codes: 'a', then a match whose length is given in `bytes` after
// the two words of bits.
Bytes longMatchStream(const Bytes& lengthBytes) {
  Bytes stream(256, 0);
  stream['a' / 2] = 0x10;         // 'a' (odd): the high nibble
  stream[(256 + 15) / 2] = 0x10;  // 271 (odd)
  stream.push_back(0x00);         // bits 0 ('a'), 1 (the match): 0x4000
  stream.push_back(0x40);
  stream.push_back(0);
  stream.push_back(0);
  stream.insert(stream.end(), lengthBytes.begin(), lengthBytes.end());
  return stream;
}

TEST(XpressHuffman, LengthsInAU32AndTheirErrors) {
  Bytes output;
  // 255, a u16 of 0, then the length in a u32: 100 + 3.
  ASSERT_TRUE(decode(longMatchStream({0xFF, 0, 0, 100, 0, 0, 0}), output, 1 + 103));
  EXPECT_EQ(output, Bytes(104, 'a'));
  // The u16 and u32 forms hold the whole length, never less than 15.
  EXPECT_FALSE(decode(longMatchStream({0xFF, 14, 0}), output, 1 + 17));
  EXPECT_FALSE(decode(longMatchStream({0xFF, 0, 0, 14, 0, 0, 0}), output, 1 + 17));
  // The length's bytes are missing.
  EXPECT_FALSE(decode(longMatchStream({0xFF, 0, 0}), output, 104));
  EXPECT_FALSE(decode(longMatchStream({}), output, 19));
}

TEST(XpressHuffman, DamagedStreamsFail) {
  Bytes data = sampleContent(8192, 6);
  Bytes good = encodeXpressHuffman(data);
  Bytes output;
  ASSERT_TRUE(decode(good, output, data.size()));

  Bytes overSubscribed(256 + 4, 0);
  overSubscribed[0] = 0x11;  // symbols 0, 1 and 2 with one-bit codes
  overSubscribed[1] = 0x01;
  Bytes incomplete(256 + 4, 0);
  incomplete[0] = 0x01;  // only symbol 0, code 0; every code 1... is unassigned
  incomplete[256 + 1] = 0x80;
  Bytes firstIsMatch(256, 0);
  firstIsMatch[(256 + 16 * 3) / 2] = 0x01;  // one symbol: a match of offset bits 3
  firstIsMatch.insert(firstIsMatch.end(), 4, 0);
  Bytes cut(good.begin(), good.begin() + 256 + 40);
  struct Case {
    std::string name;
    Bytes stream;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"no input", Bytes{}, 1},
      {"a table cut short", Bytes(255, 0x88), 1},
      {"a table of no codes", Bytes(256 + 4, 0), 1},
      {"an over-subscribed table", overSubscribed, 1},
      {"a code the table does not assign", incomplete, 2},
      {"a match before the output's start", firstIsMatch, 16},
      {"input cut short", cut, data.size()},
      {"a match past the output's end", encodeXpressHuffman(Bytes(100, 'q')), 50},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_FALSE(decode(entry.stream, output, entry.size));
  }
  // Nothing to make needs no input.
  EXPECT_TRUE(decode(Bytes{}, output, 0));
}

}  // namespace
