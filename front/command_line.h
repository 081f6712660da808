// The program's entry: chooses the listing, the help text or a recovery run
// from the arguments, and turns the outcome into the exit code.
#pragma once

#include <cstdint>

// The whole run for the narrow argument vector; returns the exit code: 0
// when the scan ran through its range, 1 when the partition record cannot
// be made, 2 for every other end.
int runTazzle(int argc, char** argv);

// Decimal text as atoi reads it: leading white space, one optional sign,
// digits up to the first other character, accumulated modulo 2^32.
uint32_t convertDecimal(const char* text);

// The largest sector number the command line takes: 2^63 - 1.
constexpr uint64_t kMaxSectorNumber = (uint64_t{1} << 63) - 1;

// A sector number from decimal text: leading white space, one optional
// sign, digits up to the first other character (the rest is ignored); text
// without digits is 0. False, `value` untouched, when the number is more
// than kMaxSectorNumber or negative: nothing is wrapped.
bool convertSectorNumber(const char* text, uint64_t* value);

// True when `text`, after the white space and sign that convertDecimal
// skips, begins with a digit.
bool isWrittenNumber(const char* text);
