// Decimal conversion of the command line's values, as atoi reads them.
#include <gtest/gtest.h>

#include "front/command_line.h"

namespace {

struct ConvertCase {
  const char* text;
  uint32_t value;
  // Tells a typed zero from text without a number: "0" and "abc" both convert to 0, but only "0"
  // counts as written.
  bool writtenNumber;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConvertCase; without it a failing case would show as raw bytes.
void PrintTo(const ConvertCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ConvertDecimal : public testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertDecimal, ReadsAsAtoi) {
  const ConvertCase& c = GetParam();
  EXPECT_EQ(convertDecimal(c.text), c.value) << '"' << c.text << '"';
  EXPECT_EQ(isWrittenNumber(c.text), c.writtenNumber) << '"' << c.text << '"';
}

// Values wrap modulo 2^32: "-1" gives 4294967295, and "4294967359", which is 2^32 + 63, gives 63.
// A sign counts only with a digit right after it, so "- 5" and "+-5" give 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertDecimal,
    testing::Values(ConvertCase{"63", 63, true}, ConvertCase{" 63", 63, true},
                    ConvertCase{"\t\n\v\f\r63", 63, true}, ConvertCase{"+63", 63, true},
                    ConvertCase{"63rd", 63, true}, ConvertCase{"-1", 4294967295u, true},
                    ConvertCase{"4294967295", 4294967295u, true},
                    ConvertCase{"4294967296", 0, true}, ConvertCase{"4294967359", 63, true},
                    ConvertCase{"0", 0, true}, ConvertCase{"+0", 0, true},
                    ConvertCase{"00", 0, true}, ConvertCase{"", 0, false},
                    ConvertCase{"abc", 0, false}, ConvertCase{"+", 0, false},
                    ConvertCase{"- 5", 0, false}, ConvertCase{"+-5", 0, false}));

}  // namespace
