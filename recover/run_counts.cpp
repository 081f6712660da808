/*
 * Holds one tally for the whole process, which callers change directly by reference.
 */
#include "recover/run_counts.h"

namespace {

RunCounts counts = {};

}  // namespace

RunCounts& runCounts() { return counts; }
