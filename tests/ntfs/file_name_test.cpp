// The $FILE_NAME value's bounds and the choice among a record's names.
#include "ntfs/file_name.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Equal namespaces keep the name already taken, except 0, which yields to anything. A taken 2
// gives way to 1 or 3, a taken 3 only to 1, and 1 and 4 to nothing.
TEST(PreferName, FollowsTheNamespaceTable) {
  // Rows: the namespace taken so far (0 to 4); columns: the candidate's.
  const bool table[5][5] = {{true, true, true, true, true},
                            {false, false, false, false, false},
                            {false, true, false, true, false},
                            {false, true, false, false, false},
                            {false, false, false, false, false}};
  for (uint8_t previous = 0; previous < 5; ++previous) {
    for (uint8_t candidate = 0; candidate < 5; ++candidate) {
      // The int casts make a failure print numbers; a streamed uint8_t would print as a character.
      EXPECT_EQ(preferName(previous, candidate), table[previous][candidate])
          << "previous " << int(previous) << " candidate " << int(candidate);
    }
  }
  // Values outside the table: a taken 200 stays even against 1, yet 200 is accepted over 0.
  EXPECT_FALSE(preferName(200, 1));
  EXPECT_TRUE(preferName(0, 200));
}

TEST(HoldsWholeName, TheNameMustLieInsideTheValue) {
  struct Case {
    const char* what;
    uint32_t valueSize;
    uint8_t nameLength;
    bool whole;
  };
  // Name lengths count two-byte units: 8 bytes after kNameTextOffset hold 4 units, while 5 would
  // need 10.
  const Case cases[] = {
      {"the fixed fields cut short", kNameTextOffset - 1, 0, false},
      {"no name at all", kNameTextOffset, 0, true},
      {"a name that fills the value", kNameTextOffset + 8, 4, true},
      {"a name one unit too long", kNameTextOffset + 8, 5, false},
      {"a name of 255 units in a short value", kNameTextOffset + 2, 255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 16 spare bytes lie outside the view, so the fifth unit is backed by memory and only the
    // view's size can rule it out.
    std::vector<uint8_t> bytes(c.valueSize + 16, 0);
    if (c.valueSize > kNameLengthOffset) {
      bytes[kNameLengthOffset] = c.nameLength;
    }
    EXPECT_EQ(holdsWholeName(ByteView{bytes.data(), c.valueSize}), c.whole);
  }
}

}  // namespace
