// The partition-table listing of one drive on hostile bytes.
//
// The input is the whole drive: a master boot record, extended boot records
// and GUID partition table sectors wherever its entries point, boot sectors
// of the partitions. listDrive must end on every chain of tables, loops
// included, reading only through the drive handle. Its rows go to
// /dev/null.
//
// A fuzzer can't find a CRC-32 by mutation, so a GUID partition table
// header in sector 1 or in the last sector gets its checksums made right
// (the entry array's, where the array lies in the input, then the
// header's) before the drive is written; odd inputs keep their own.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ntfs/byte_view.h"
#include "survey/crc32.h"
#include "survey/listing.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fixtures.h"

namespace {

constexpr size_t kMaxInput = 256 * 1024;

// Makes the checksums of a header at byte `at` of `drive` right.
void repairGptHeader(std::vector<uint8_t>& drive, size_t at) {
  uint8_t* header = drive.data() + at;
  if (memcmp(header, "EFI PART", 8) != 0) {
    return;
  }
  ByteView view{header, kSectorSize};
  uint64_t arrayByte = view.le64(0x48) * kSectorSize;
  uint64_t arrayBytes = static_cast<uint64_t>(view.le32(0x50)) * view.le32(0x54);
  if (arrayByte <= drive.size() && arrayBytes <= drive.size() - arrayByte) {
    putLe32(drive, at + 0x58,
            crc32(0, drive.data() + arrayByte, static_cast<uint32_t>(arrayBytes)));
  }
  uint32_t headerSize = view.le32(0x0C);
  if (headerSize >= 0x14 && headerSize <= kSectorSize) {
    putLe32(drive, at + 0x10, 0);
    putLe32(drive, at + 0x10, crc32(0, header, headerSize));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > kMaxInput) {
    return 0;
  }
  quietStandardOutput();
  std::vector<uint8_t> image(bytes, bytes + size);
  if (size % 2 == 0) {
    if (size >= 2 * kSectorSize) {
      repairGptHeader(image, kSectorSize);
    }
    if (size >= 3 * kSectorSize) {
      repairGptHeader(image, (size / kSectorSize - 1) * kSectorSize);
    }
  }
  HANDLE drive = openMemoryDrive(image.data(), image.size());
  FUZZ_CHECK(drive != INVALID_HANDLE_VALUE);
  listDrive(drive);
  fflush(stdout);
  CloseHandle(drive);
  return 0;
}
