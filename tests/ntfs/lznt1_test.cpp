// LZNT1 units against hand-made chunks: literals, back references at each
// change of the offset/length split, overlapping copies, uncompressed
// chunks, the end of a unit, and damaged chunks.
#include "ntfs/lznt1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

// One item of a compressed chunk: a literal byte, or a back reference
// token written as it stands.
struct Item {
  bool reference;
  uint16_t value;
};

Item literal(uint8_t byte) { return Item{false, byte}; }
Item reference(uint16_t token) { return Item{true, token}; }

// The tokens of a compressed chunk: a flag byte before each group of eight
// items, bit i set when item i of the group is a reference.
Bytes tokens(const std::vector<Item>& items) {
  Bytes bytes;
  for (size_t group = 0; group < items.size(); group += 8) {
    size_t flagAt = bytes.size();
    bytes.push_back(0);
    for (size_t i = group; i < items.size() && i < group + 8; ++i) {
      if (items[i].reference) {
        bytes[flagAt] |= static_cast<uint8_t>(1u << (i - group));
        bytes.push_back(static_cast<uint8_t>(items[i].value));
        bytes.push_back(static_cast<uint8_t>(items[i].value >> 8));
      } else {
        bytes.push_back(static_cast<uint8_t>(items[i].value));
      }
    }
  }
  return bytes;
}

// A chunk with the given header flags over `data`: the length field is the
// data's length plus the two header bytes, less 3.
Bytes chunk(uint16_t flags, const Bytes& data) {
  EXPECT_LE(data.size(), 4096u) << "more than a chunk holds";
  uint16_t header = static_cast<uint16_t>(flags | ((data.size() - 1) & 0x0FFF));
  // Sized once and filled in place: growing a two-byte vector by insert
  // trips GCC 12's -Warray-bounds at -O3.
  Bytes bytes(2 + data.size());
  bytes[0] = static_cast<uint8_t>(header);
  bytes[1] = static_cast<uint8_t>(header >> 8);
  std::copy(data.begin(), data.end(), bytes.begin() + 2);
  return bytes;
}

Bytes compressedChunk(const std::vector<Item>& items) { return chunk(0xB000, tokens(items)); }

Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// Bytes with no short period, so a reference that lands on the wrong byte
// shows.
uint8_t scattered(size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 24); }

Bytes scatteredBytes(size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) {
    bytes[i] = scattered(i);
  }
  return bytes;
}

std::vector<Item> literals(const Bytes& bytes) {
  std::vector<Item> items;
  for (uint8_t byte : bytes) {
    items.push_back(literal(byte));
  }
  return items;
}

struct Decoded {
  bool ok = false;
  uint32_t produced = 0;
  Bytes output;
};

Decoded decode(const Bytes& unit, uint32_t outputSize) {
  Decoded result;
  result.output.assign(outputSize, 0xCC);  // filler the decoder must overwrite
  result.ok = decompressLznt1(ByteView{unit.data(), static_cast<uint32_t>(unit.size())},
                              result.output.data(), outputSize, result.produced);
  return result;
}

// The expected output of a unit: `content` followed by zeros.
Bytes padded(Bytes content, size_t size) {
  content.resize(size, 0);
  return content;
}

TEST(Lznt1, LiteralsOnly) {
  Bytes unit = compressedChunk(literals({'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r'}));
  Decoded result = decode(unit, 4096);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.produced, 10u);
  std::string text = "hello, wor";
  EXPECT_EQ(result.output, padded(Bytes(text.begin(), text.end()), 4096));
}

// At every change of the split, a reference back to the chunk's first byte
// with the most offset bits the position allows: position 2^k still has k
// offset bits, position 2^k + 1 has k + 1.
TEST(Lznt1, BackReferenceSplitFollowsThePosition) {
  struct Case {
    uint32_t position;  // bytes of the chunk out before the reference
    uint16_t token;
    uint32_t length;
  };
  const Case cases[] = {
      {1, 0x0002, 5},     {2, 0x1002, 5},    {16, 0xF002, 5},    {17, 0x8002, 5},
      {32, 0xF802, 5},    {33, 0x8002, 5},   {64, 0xFC02, 5},    {65, 0x8002, 5},
      {128, 0xFE02, 5},   {129, 0x8002, 5},  {256, 0xFF02, 5},   {257, 0x8002, 5},
      {512, 0xFF82, 5},   {513, 0x8002, 5},  {1024, 0xFFC2, 5},  {1025, 0x8002, 5},
      {2048, 0xFFE2, 5},  {2049, 0x8002, 5}, {3000, 0xBB7F, 18}, {16, 0xFFFF, 4098},
      {2049, 0x800F, 18},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE("position " + std::to_string(test.position));
    Bytes prefix = scatteredBytes(test.position);
    std::vector<Item> items = literals(prefix);
    items.push_back(reference(test.token));
    Bytes expected = prefix;
    for (uint32_t i = 0; i < test.length; ++i) {
      expected.push_back(expected[i]);
    }
    if (expected.size() > 4096) {
      // A length that runs past the chunk's 4096 bytes.
      EXPECT_FALSE(decode(compressedChunk(items), 8192).ok);
      continue;
    }
    Decoded result = decode(compressedChunk(items), 4096);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.produced, expected.size());
    EXPECT_EQ(result.output, padded(expected, 4096));
  }
}

TEST(Lznt1, OverlappingCopiesRepeatTheirSource) {
  // Offset 1, length 10: one byte repeated.
  Decoded single = decode(compressedChunk({literal('a'), reference(0x0007)}), 4096);
  ASSERT_TRUE(single.ok);
  EXPECT_EQ(single.produced, 11u);
  EXPECT_EQ(Bytes(single.output.begin(), single.output.begin() + 11), Bytes(11, 'a'));
  // Offset 2, length 7 after "xy": "xyxyxyxyx".
  Decoded pair = decode(compressedChunk({literal('x'), literal('y'), reference(0x1004)}), 4096);
  ASSERT_TRUE(pair.ok);
  std::string text = "xyxyxyxyx";
  EXPECT_EQ(pair.output, padded(Bytes(text.begin(), text.end()), 4096));
  // A whole chunk from one byte: offset 1, then the longest copies.
  std::vector<Item> items = {literal('z'), reference(0x0FFF)};  // 1 + 4098: too long
  EXPECT_FALSE(decode(compressedChunk(items), 4096).ok);
  items = {literal('z'), reference(0x0FFC)};  // 1 + 4095 = 4096
  Decoded full = decode(compressedChunk(items), 4096);
  ASSERT_TRUE(full.ok);
  EXPECT_EQ(full.produced, 4096u);
  EXPECT_EQ(full.output, Bytes(4096, 'z'));
}

TEST(Lznt1, UncompressedChunksAreCopiedAndShortChunksPadded) {
  Bytes raw = scatteredBytes(4096);
  Bytes second = compressedChunk(literals({'e', 'n', 'd'}));
  Bytes third = chunk(0x3000, scatteredBytes(100));  // a short uncompressed chunk
  Decoded result = decode(chunk(0x3000, raw) + second + third, 4 * 4096);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.produced, 2 * 4096u + 100);
  Bytes expected = raw;
  expected.insert(expected.end(), {'e', 'n', 'd'});
  expected.resize(2 * 4096, 0);  // each chunk stands for 4096 bytes
  Bytes tail = scatteredBytes(100);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(result.output, padded(expected, 4 * 4096));
  // The header of a full uncompressed chunk as NTFS writes it.
  EXPECT_EQ(chunk(0x3000, raw)[0], 0xFF);
  EXPECT_EQ(chunk(0x3000, raw)[1], 0x3F);
}

TEST(Lznt1, UnitEndsAtAZeroHeaderOrItsLastByte) {
  Bytes first = compressedChunk(literals({'a', 'b'}));
  struct Case {
    const char* what;
    Bytes unit;
  };
  const Case cases[] = {
      {"zero header, then rubbish", first + Bytes{0, 0, 0xFF, 0xFF, 0x12}},
      {"one byte left", first + Bytes{0x42}},
      {"nothing left", first},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Decoded result = decode(test.unit, 8192);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.produced, 2u);
    EXPECT_EQ(result.output, padded(Bytes{'a', 'b'}, 8192));
  }
  Decoded empty = decode(Bytes{}, 4096);
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.produced, 0u);
  EXPECT_EQ(empty.output, Bytes(4096, 0));
}

TEST(Lznt1, OutputStopsAtTheUnitsEnd) {
  Bytes raw = scatteredBytes(4096);
  Bytes twoChunks = chunk(0x3000, raw) + chunk(0x3000, raw);
  Decoded exact = decode(twoChunks, 8192);
  ASSERT_TRUE(exact.ok);
  EXPECT_EQ(exact.produced, 8192u);
  EXPECT_FALSE(decode(twoChunks + compressedChunk({literal('x')}), 8192).ok);
  // A unit smaller than a chunk (512-byte clusters, unit of 2 clusters).
  EXPECT_TRUE(decode(compressedChunk(literals(scatteredBytes(1024))), 1024).ok);
  EXPECT_FALSE(decode(compressedChunk(literals(scatteredBytes(1025))), 1024).ok);
  EXPECT_FALSE(decode(chunk(0x3000, raw), 1024).ok);
  EXPECT_FALSE(decode(compressedChunk({literal('a'), reference(0x0FFC)}), 1024).ok);
}

Bytes withoutLastByte(Bytes bytes) {
  bytes.pop_back();
  return bytes;
}

TEST(Lznt1, DamagedChunksAreRefused) {
  Bytes good = compressedChunk(literals({'o', 'k'}));
  // The reference's second byte is gone, and the header says so.
  Bytes cut = withoutLastByte(compressedChunk({literal('a'), reference(0x0007)}));
  cut[0] = static_cast<uint8_t>(cut[0] - 1);
  struct Case {
    const char* what;
    Bytes unit;
  };
  const Case cases[] = {
      {"signature 0", chunk(0x8000, tokens(literals({'a'})))},
      {"signature 7", chunk(0xF000, tokens(literals({'a'})))},
      {"uncompressed, signature 2", chunk(0x2000, Bytes(16, 1))},
      {"bad header after a good chunk", good + Bytes{0x01, 0xA0, 0, 'a'}},
      {"chunk longer than the unit", withoutLastByte(compressedChunk(literals({'a', 'b'})))},
      {"reference before any output", compressedChunk({reference(0x0000)})},
      {"reference before the chunk's start", compressedChunk({literal('a'), reference(0x1000)})},
      {"reference before the chunk's start at 2049",
       [] {
         std::vector<Item> items = literals(scatteredBytes(2049));
         items.push_back(reference(0x8012));  // offset 2050
         return compressedChunk(items);
       }()},
      {"reference cut short", cut},
      {"second chunk refers into the first", good + compressedChunk({reference(0x0000)})},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_FALSE(decode(test.unit, 65536).ok);
  }
}

}  // namespace
