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

constexpr size_t kMaxInputSectors = 255;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > kMaxInputSectors * kSectorSize) {
    return 0;
  }
  std::vector<uint8_t> copy(bytes, bytes + size);
  applyFixups(copy.data(), static_cast<uint32_t>(size));
  // Only the last two bytes of a stride are ever restored: the buffer cut
  // into as many strides as the update sequence array says.
  uint32_t count = size >= 8 ? static_cast<uint32_t>(bytes[6] | bytes[7] << 8) : 0;
  for (size_t i = 0; i < size; ++i) {
    if (copy[i] != bytes[i]) {
      FUZZ_CHECK(count > 1 && size % (count - 1) == 0);
      size_t stride = size / (count - 1);
      FUZZ_CHECK(i % stride >= stride - 2);
    }
  }

  if (size >= 1024) {
    // The input as a record of 1024 bytes, or of 4096 when it holds one.
    uint32_t recordBytes = size >= 4096 ? 4096 : 1024;
    uint64_t second = 100 + recordBytes / kSectorSize;
    RecordIndex* index = createRecordIndex();
    FUZZ_CHECK(index != nullptr);
    FUZZ_CHECK(indexRecordBytes(*index, bytes, recordBytes, 100) &&
               indexRecordBytes(*index, bytes, recordBytes, second));
    FUZZ_CHECK(finishRecordIndex(*index));
    FUZZ_CHECK(indexedRecordCount(*index) == 0 || indexedRecordCount(*index) == 2);
    uint32_t number = static_cast<uint32_t>(bytes[0x2C] | bytes[0x2D] << 8 | bytes[0x2E] << 16 |
                                            static_cast<uint32_t>(bytes[0x2F]) << 24);
    IndexedRecord chosen{};
    FUZZ_CHECK(!chooseIndexedRecord(*index, number, 0, chosen) || indexedSector(chosen) == 100);
    destroyRecordIndex(index);
  }

  uint32_t sectors = static_cast<uint32_t>(size / kSectorSize);
  if (sectors == 0) {
    return 0;
  }
  HANDLE drive = openMemoryDrive(bytes, size);
  FUZZ_CHECK(drive != INVALID_HANDLE_VALUE);
  Partition* partition = makePartition(0, sectors, 2, sectors);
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
