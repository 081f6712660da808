// The run-list decoder on hostile bytes.
//
// The input is a non-resident attribute header, its run list behind it at
// the offset its u16 at 0x20 names, in an exactly sized buffer. The runs
// must be decoded without a read beyond the buffer, each moving on by at
// least two bytes, and decoding from the start again must give the same
// runs. A refused header changes nothing.
#include <cstdint>
#include <memory>
#include <vector>

#include "ntfs/attribute.h"
#include "ntfs/run_list.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

struct Run {
  uint64_t lcn;
  uint64_t length;
  bool sparse;
};

std::vector<Run> decode(RunReader& reader) {
  std::vector<Run> runs;
  uint32_t before = reader.runList;
  for (bool more = reader.firstRun(); more; more = reader.nextRun()) {
    FUZZ_CHECK(reader.position >= before + 2 && reader.position <= reader.size);
    before = reader.position;
    runs.push_back(Run{reader.lcn, reader.runLength, reader.sparse});
  }
  // The end, or a refused header, leaves the last run as it was.
  if (!runs.empty()) {
    const Run& last = runs.back();
    FUZZ_CHECK(reader.lcn == last.lcn && reader.runLength == last.length &&
               reader.sparse == last.sparse && reader.position == before);
    FUZZ_CHECK(!reader.nextRun() && reader.position == before);
  }
  return runs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > kMaxInput) {
    return 0;
  }
  uint8_t* block = blockOf(bytes, size);
  AttributeCursor cursor(block, static_cast<uint32_t>(size), 0);
  blockRelease(block);  // the cursor holds its own reference
  std::unique_ptr<RunReader> reader = createRunReader(cursor);
  FUZZ_CHECK(reader != nullptr);
  FUZZ_CHECK(!reader->nextRun());  // no run before firstRun
  std::vector<Run> first = decode(*reader);
  std::vector<Run> again = decode(*reader);
  FUZZ_CHECK(first.size() == again.size());
  for (size_t i = 0; i < first.size(); ++i) {
    FUZZ_CHECK(first[i].lcn == again[i].lcn && first[i].length == again[i].length &&
               first[i].sparse == again[i].sparse);
  }
  return 0;
}
