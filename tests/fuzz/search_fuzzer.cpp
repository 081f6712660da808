// The search for volumes on hostile bytes.
//
// The input is the whole drive. The pass notes every sector, the inference
// names the volumes, and the check of a recovery's numbers looks at the
// records from sector 32 on; every volume named must have a cluster size
// of 1 to 128 sectors, a power of two, and an MFT on a cluster boundary,
// and the pass must not reach past the drive.
#include <cstdint>
#include <vector>

#include "survey/find_volumes.h"
#include "survey/number_check.h"
#include "survey/volume_evidence.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxInput = 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > kMaxInput) {
    return 0;
  }
  quietStandardOutput();
  HANDLE drive = openMemoryDrive(bytes, size);
  FUZZ_CHECK(drive != INVALID_HANDLE_VALUE);
  uint64_t sectors = (size + kSectorSize - 1) / kSectorSize;
  VolumeEvidence evidence;
  uint64_t reached = collectEvidence(drive, 0, sectors + 8, false, evidence);
  FUZZ_CHECK(reached <= sectors);
  std::vector<FoundVolume> volumes = inferVolumes(evidence, reached);
  for (const FoundVolume& volume : volumes) {
    uint32_t cluster = volume.clusterSectors;
    FUZZ_CHECK(cluster >= 1 && cluster <= 128 && (cluster & (cluster - 1)) == 0);
    FUZZ_CHECK(volume.mftOffset % cluster == 0);
  }
  NumberCheck check;
  checkNumbers(drive, 0, sectors, 8, 32, &check);
  FUZZ_CHECK(!check.clusterKnown || (check.clusterSectors >= 1 && check.clusterSectors <= 128));
  CloseHandle(drive);
  return 0;
}
