// Record loading and fixups on hostile bytes.
//
// The input is one record buffer as the drive delivers it. applyFixups runs
// on an exactly sized copy, so that any access beyond the buffer is caught,
// and may change nothing but the last word of the strides it restores.
// loadRecord then reads the same bytes from an in-memory drive, with one
// cluster as large as the input's whole sectors, and must end with either
// an empty buffer and a reason, or with the bytes applyFixups produced. The
// first pass's index takes in the first record twice, as a stretch, and
// must give it back by the number it holds, or not at all.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ntfs/mft_record.h"
#include "ntfs/record_index.h"
#include "recover/partition.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxClusterSectors = 255;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > kMaxClusterSectors * kSectorSize) {
    return 0;
  }
  std::vector<uint8_t> copy(bytes, bytes + size);
  applyFixups(copy.data(), static_cast<uint32_t>(size));
  for (size_t i = 0; i < size; ++i) {
    // Only the last two bytes of a 512-byte stride are ever restored.
    FUZZ_CHECK(copy[i] == bytes[i] || i % kSectorSize >= kSectorSize - 2);
  }

  if (size >= 1024) {
    RecordIndex* index = createRecordIndex();
    FUZZ_CHECK(index != nullptr);
    FUZZ_CHECK(indexRecordBytes(*index, bytes, 100) && indexRecordBytes(*index, bytes, 102));
    finishRecordIndex(*index);
    FUZZ_CHECK(indexedRecordCount(*index) == 0 || indexedRecordCount(*index) == 2);
    uint32_t number = static_cast<uint32_t>(bytes[0x2C] | bytes[0x2D] << 8 | bytes[0x2E] << 16 |
                                            static_cast<uint32_t>(bytes[0x2F]) << 24);
    const IndexedRecord* chosen = chooseIndexedRecord(*index, number, 0);
    FUZZ_CHECK(chosen == nullptr || indexedSector(*chosen) == 100);
    destroyRecordIndex(index);
  }

  uint32_t sectors = static_cast<uint32_t>(size / kSectorSize);
  if (sectors == 0) {
    return 0;
  }
  HANDLE drive = openMemoryDrive(bytes, size);
  FUZZ_CHECK(drive != INVALID_HANDLE_VALUE);
  Partition* partition = makePartition(0, sectors, 2, static_cast<uint8_t>(sectors));
  {
    MftRecord record(*partition);
    bool loaded = record.loadRecord(0, drive);
    if (loaded) {
      FUZZ_CHECK(GetLastError() == ERROR_SUCCESS);
      FUZZ_CHECK(record.data != nullptr && record.size <= size);
      // The buffer read is the input's first record.size bytes, fixed up.
      std::vector<uint8_t> expected(bytes, bytes + record.size);
      FUZZ_CHECK(applyFixups(expected.data(), record.size));
      FUZZ_CHECK(memcmp(expected.data(), record.data, record.size) == 0);
      (void)record.flags();
    } else {
      FUZZ_CHECK(record.data == nullptr);
      FUZZ_CHECK(GetLastError() != ERROR_SUCCESS);
    }
  }
  destroyPartition(partition);
  CloseHandle(drive);
  return 0;
}
