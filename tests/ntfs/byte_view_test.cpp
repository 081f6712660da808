// The bounded reader of disk bytes at its edges: the last byte of a view,
// the first byte past it, and offsets and lengths whose sums would wrap.
#include "ntfs/byte_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint64_t kMax = UINT64_MAX;

// Eight bytes 0x11..0x88 seen through a view of their first `size`.
struct Eight {
  uint8_t bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ByteView view(uint32_t size) const { return ByteView{bytes, size}; }
};

TEST(ByteView, HasIsTrueExactlyInside) {
  struct Case {
    uint64_t offset;
    uint64_t length;
    bool inside;
  };
  const Case cases[] = {
      {0, 8, true},     {8, 0, true},        {7, 1, true},         {8, 1, false},
      {0, 9, false},    {9, 0, false},       {1, 8, false},        {kMax, 1, false},
      {1, kMax, false}, {kMax, kMax, false}, {4, kMax - 3, false},
  };
  Eight eight;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    EXPECT_EQ(eight.view(8).has(c.offset, c.length), c.inside);
  }
  EXPECT_TRUE(ByteView{}.has(0, 0));
  EXPECT_FALSE(ByteView{}.has(0, 1));
}

TEST(ByteView, FieldsReadAtTheEndAndNotOnePast) {
  Eight eight;
  ByteView view = eight.view(8);
  EXPECT_EQ(view.le8(7), 0x88u);
  EXPECT_EQ(view.le8(8), 0u);
  EXPECT_EQ(view.le16(6), 0x8877u);
  EXPECT_EQ(view.le16(7), 0u);  // one byte short
  EXPECT_EQ(view.le32(4), 0x88776655u);
  EXPECT_EQ(view.le32(5), 0u);
  EXPECT_EQ(view.le48(2), 0x887766554433u);
  EXPECT_EQ(view.le48(3), 0u);
  EXPECT_EQ(view.le64(0), 0x8877665544332211u);
  EXPECT_EQ(view.le64(1), 0u);
  EXPECT_EQ(view.le64(kMax), 0u);
  EXPECT_EQ(view.le16(kMax - 1), 0u);
  // A field cut by a shorter view reads as 0, although the bytes behind
  // the view are there.
  EXPECT_EQ(eight.view(7).le64(0), 0u);
  EXPECT_EQ(eight.view(7).le8(7), 0u);
  EXPECT_EQ(view.leBytes(0, 9), 0u);  // wider than any field
  EXPECT_EQ(view.leBytes(5, 3), 0x887766u);
  EXPECT_EQ(view.leBytes(8, 0), 0u);
}

TEST(ByteView, FromStaysInsideAndCapsItsLength) {
  Eight eight;
  ByteView view = eight.view(8);
  struct Case {
    uint64_t offset;
    uint64_t length;
    uint32_t size;
  };
  const Case cases[] = {
      {0, 8, 8}, {0, 100, 8}, {3, 2, 2},    {3, kMax, 5},
      {8, 5, 0}, {9, 1, 0},   {kMax, 1, 0}, {7, UINT32_MAX, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    ByteView part = view.from(c.offset, c.length);
    EXPECT_EQ(part.size, c.size);
    if (c.size != 0) {
      EXPECT_EQ(part.bytes, eight.bytes + c.offset);
    }
  }
  // Offsets in a part count from its own start.
  EXPECT_EQ(view.from(6).le16(0), 0x8877u);
  EXPECT_EQ(view.from(6).le16(1), 0u);
}

TEST(StoreLe16, WritesOnlyInsideTheBuffer) {
  struct Case {
    uint64_t offset;
    std::vector<uint8_t> after;
  };
  const Case cases[] = {
      {0, {0xCD, 0xAB, 0, 0}}, {2, {0, 0, 0xCD, 0xAB}},
      {3, {0, 0, 0, 0}},  // one byte would fall outside: nothing is written
      {4, {0, 0, 0, 0}},       {kMax, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> buffer(6, 0);  // two guard bytes behind the four
    storeLe16(buffer.data(), 4, c.offset, 0xABCD);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), c.after);
    EXPECT_EQ(buffer[4], 0);
    EXPECT_EQ(buffer[5], 0);
  }
}

}  // namespace
