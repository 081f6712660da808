#include "recover/wof_content.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "ntfs/attribute.h"
#include "ntfs/error_codes.h"
#include "ntfs/lzx.h"
#include "ntfs/lzxpress_huffman.h"
#include "ntfs/mft_record.h"
#include "ntfs/named_streams.h"
#include "ntfs/run_list.h"
#include "ntfs/sector_buffer.h"
#include "ntfs/stream_extents.h"
#include "recover/bad_sectors.h"
#include "recover/partition.h"
#include "recover/run_counts.h"

namespace {

// "WofCompressedData" as an attribute name is stored: UTF-16LE.
constexpr char kWofStreamName[] = "WofCompressedData";

// After this many damaged chunks in a row the rest of the file is taken for
// damaged too, without looking: a table of zeros, or one that leads off the
// disk, can't keep the copy busy for a file's worth of chunks.
constexpr uint64_t kMaxDamagedInARow = 65536;

constexpr uint32_t kRunsGrowBy = 64;

struct StreamRun {
  uint64_t vcn;
  uint64_t lcn;
  uint64_t length;
  bool sparse;
};

// The bytes of the WofCompressedData stream, read by their offset in it: a
// resident value, or the clusters its runs map.
struct StreamBytes {
  ByteView value;  // a resident stream
  bool resident = false;
  StreamRun* runs = nullptr;  // a non-resident stream's runs, in virtual cluster order
  uint32_t runCount = 0;
  uint32_t runCapacity = 0;
  uint32_t lastRun = 0;  // where the last read found its cluster
  uint64_t size = 0;     // the stream's data size
  uint64_t valid = 0;    // bytes before its valid data length; zeros after
  uint32_t clusterBytes = 0;
  SectorBuffer cluster;  // the last cluster read
  uint64_t clusterVcn = UINT64_MAX;
  BadSectors* badSectors = nullptr;  // the run's account of what can't be read
  std::set<uint64_t> damagedClusters;  // clusters read again are counted once

  StreamBytes() = default;
  StreamBytes(const StreamBytes&) = delete;
  StreamBytes& operator=(const StreamBytes&) = delete;
  ~StreamBytes() { free(runs); }
};

bool addRun(StreamBytes& bytes, const StreamRun& run) {
  if (bytes.runCount == bytes.runCapacity) {
    uint32_t capacity = bytes.runCapacity + kRunsGrowBy;
    void* grown = realloc(bytes.runs, capacity * sizeof(StreamRun));
    if (grown == nullptr) {
      return false;
    }
    bytes.runs = static_cast<StreamRun*>(grown);
    bytes.runCapacity = capacity;
  }
  bytes.runs[bytes.runCount++] = run;
  return true;
}

// Takes the stream's runs (adding those with clusters to the skipped ranges)
// or its resident value. False when memory runs out, or the attribute is
// too damaged to say where its bytes are.
bool loadStream(Partition& partition, const MftRecord& record, const AttributeCursor& stream,
                HANDLE drive, StreamBytes& bytes, bool& outOfMemory) {
  outOfMemory = false;
  ByteView header = stream.header();
  bytes.clusterBytes = partition.clusterSectors * kSectorSize;
  bytes.badSectors = partition.badSectors;
  if (header.le8(kAttributeNonResidentOffset) == 0) {
    bytes.resident = true;
    if (!stream.residentValue(bytes.value)) {
      return false;
    }
    bytes.size = bytes.value.size;
    bytes.valid = bytes.size;
    return true;
  }
  if (!header.has(0, kInitializedSizeOffset + 8) || bytes.clusterBytes == 0) {
    return false;
  }
  std::unique_ptr<RunReader> run = createRunReader(stream);
  if (run == nullptr) {
    outOfMemory = true;
    return false;
  }
  appendStreamExtents(record, stream, drive, *run);
  bytes.size = header.le64(kDataSizeOffset);
  uint64_t valid = header.le64(kInitializedSizeOffset);
  bytes.valid = valid < bytes.size ? valid : bytes.size;
  ClusterAllowance allowance =
      allowanceOf(header.le64(kAllocatedSizeOffset), bytes.size, bytes.clusterBytes);
  uint64_t vcn = 0;
  for (bool more = run->firstRun(); more; more = run->nextRun()) {
    recordRun(partition, *run, allowance);
    if (!addRun(bytes, StreamRun{vcn, run->lcn, run->runLength, run->sparse})) {
      outOfMemory = true;
      return false;
    }
    vcn += run->runLength;
  }
  return true;
}

// The run that holds virtual cluster `vcn`, or null. Reads go forward
// through the stream, so the search starts at the run of the last one.
const StreamRun* runAt(StreamBytes& bytes, uint64_t vcn) {
  if (bytes.lastRun >= bytes.runCount || bytes.runs[bytes.lastRun].vcn > vcn) {
    bytes.lastRun = 0;
  }
  for (uint32_t i = bytes.lastRun; i < bytes.runCount; ++i) {
    const StreamRun& run = bytes.runs[i];
    if (vcn - run.vcn < run.length && vcn >= run.vcn) {
      bytes.lastRun = i;
      return &run;
    }
  }
  return nullptr;
}

// Copies `count` bytes from `offset` of the stream to `to`. False when they
// do not all lie in the stream, or a part of them lies in no run, in a
// sparse run, or in a cluster that can't be read. Bytes past the valid data
// length are zeros.
bool readStream(const Volume& volume, StreamBytes& bytes, uint64_t offset, uint32_t count,
                uint8_t* to, HANDLE drive) {
  if (offset > bytes.size || count > bytes.size - offset) {
    return false;
  }
  if (bytes.resident) {
    memcpy(to, bytes.value.bytes + offset, count);
    return true;
  }
  uint32_t done = 0;
  while (done < count) {
    uint64_t at = offset + done;
    uint64_t vcn = at / bytes.clusterBytes;
    uint32_t within = static_cast<uint32_t>(at % bytes.clusterBytes);
    uint32_t piece = bytes.clusterBytes - within;
    piece = piece < count - done ? piece : count - done;
    if (at >= bytes.valid) {
      memset(to + done, 0, count - done);
      return true;
    }
    const StreamRun* run = runAt(bytes, vcn);
    if (run == nullptr || run->sparse) {
      return false;
    }
    if (bytes.clusterVcn != vcn) {
      bytes.clusterVcn = UINT64_MAX;
      // A cluster is read as far as the drive gives it (recover/bad_sectors.h):
      // its bad sectors are zeros, counted and logged, and the chunks over
      // them mostly fail to decompress; one past the drive's end fails.
      if (bytes.cluster.data == nullptr && !bytes.cluster.allocate(volume)) {
        return false;
      }
      uint64_t missing = UINT64_MAX;
      uint64_t unreadable = readSectorsTolerantly(
          bytes.badSectors, drive, clusterSector(volume, run->lcn + (vcn - run->vcn)),
          volume.clusterSectors, bytes.cluster.data, &missing);
      if (missing != UINT64_MAX) {
        return false;
      }
      if (unreadable != 0 && bytes.damagedClusters.insert(vcn).second) {
        runCounts().fileUnreadable += unreadable;
      }
      bytes.clusterVcn = vcn;
    }
    uint64_t validHere = bytes.valid - at;
    uint32_t copied = validHere < piece ? static_cast<uint32_t>(validHere) : piece;
    memcpy(to + done, bytes.cluster.data + within, copied);
    memset(to + done + copied, 0, piece - copied);
    done += piece;
  }
  return true;
}

uint32_t chunkBytesOf(uint32_t algorithm) {
  switch (algorithm) {
    case kWofXpress4k:
      return 4096;
    case kWofXpress8k:
      return 8192;
    case kWofXpress16k:
      return 16384;
    case kWofLzx:
      return kLzxWindowBytes;
    default:
      return 0;
  }
}

bool decompressChunk(uint32_t algorithm, ByteView stored, uint8_t* output, uint32_t size) {
  return algorithm == kWofLzx ? decompressLzx(stored, output, size)
                              : decompressXpressHuffman(stored, output, size);
}

// The whole copy's state.
struct ChunkWalk {
  uint32_t algorithm;
  uint32_t chunkBytes;
  uint64_t chunks;
  uint32_t entryBytes;  // of one table entry
  uint64_t tableBytes;
  SectorBuffer stored;  // a chunk as the stream holds it
  SectorBuffer output;  // a chunk decompressed
};

// Where the table says chunk `index` (not the first) begins, counted from
// the table's end; false when the entry can't be read.
bool chunkStart(const Volume& volume, StreamBytes& bytes, const ChunkWalk& walk, uint64_t index,
                uint64_t& start, HANDLE drive) {
  uint8_t entry[8];
  if (!readStream(volume, bytes, (index - 1) * walk.entryBytes, walk.entryBytes, entry, drive)) {
    return false;
  }
  start = ByteView{entry, walk.entryBytes}.leBytes(0, walk.entryBytes);
  return true;
}

// Decompresses chunk `index` of `size` bytes, stored from `start` to `end`
// (from the table's end) into walk.output, or leaves it as it lies when it
// is stored whole; `bytes` points at the result. False for a damaged chunk.
bool takeChunk(const Volume& volume, StreamBytes& stream, ChunkWalk& walk, uint64_t start,
               uint64_t end, uint32_t size, HANDLE drive, const uint8_t*& bytes) {
  if (stream.size < walk.tableBytes || end > stream.size - walk.tableBytes || start >= end ||
      end - start > size) {
    return false;
  }
  uint32_t length = static_cast<uint32_t>(end - start);
  if (!readStream(volume, stream, walk.tableBytes + start, length, walk.stored.data, drive)) {
    return false;
  }
  if (length == size) {
    bytes = walk.stored.data;
    return true;
  }
  bytes = walk.output.data;
  return decompressChunk(walk.algorithm, ByteView{walk.stored.data, length}, walk.output.data,
                         size);
}

}  // namespace

bool wofCompressed(const MftRecord& record, HANDLE drive, uint32_t& algorithm) {
  std::unique_ptr<AttributeCursor> reparse = findAttribute(record, kAttributeReparsePoint, drive);
  ByteView value;
  if (reparse == nullptr || reparse->header().le8(kAttributeNonResidentOffset) != 0 ||
      !reparse->residentValue(value) || !value.has(0, kWofAlgorithmOffset + 4)) {
    return false;
  }
  if (value.le32(kReparseTagOffset) != kReparseTagWof ||
      value.le32(kWofProviderOffset) != kWofProviderFile) {
    return false;
  }
  algorithm = value.le32(kWofAlgorithmOffset);
  return true;
}

ContentOutcome copyWofContent(Partition& partition, const MftRecord& record, HANDLE drive,
                              HANDLE file, uint64_t size, uint32_t algorithm) {
  ChunkWalk walk;
  walk.algorithm = algorithm;
  walk.chunkBytes = chunkBytesOf(algorithm);
  if (walk.chunkBytes == 0) {
    SetLastError(ERROR_NTFS_NOTIMPLEMENTED);
    return ContentOutcome::Abandoned;
  }
  if (!walk.stored.allocateSectors(walk.chunkBytes / kSectorSize) ||
      !walk.output.allocateSectors(walk.chunkBytes / kSectorSize)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ContentOutcome::Stop;
  }
  walk.chunks = size / walk.chunkBytes + (size % walk.chunkBytes != 0 ? 1 : 0);
  walk.entryBytes = size > UINT32_MAX ? 8 : 4;
  walk.tableBytes = walk.chunks == 0 ? 0 : (walk.chunks - 1) * walk.entryBytes;

  uint8_t name[2 * (sizeof kWofStreamName - 1)];
  for (uint32_t i = 0; i + 1 < sizeof kWofStreamName; ++i) {
    name[2 * i] = static_cast<uint8_t>(kWofStreamName[i]);
    name[2 * i + 1] = 0;
  }
  std::unique_ptr<AttributeCursor> found =
      findNamedStream(record, ByteView{name, sizeof name}, drive);
  StreamBytes stream;
  bool outOfMemory = false;
  bool present =
      found != nullptr && loadStream(partition, record, *found, drive, stream, outOfMemory);
  if (outOfMemory) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ContentOutcome::Stop;
  }

  uint64_t damaged = 0;
  uint64_t inARow = 0;
  uint64_t written = 0;
  uint64_t start = 0;  // where the current chunk begins, from the table's end
  bool startKnown = true;
  for (uint64_t index = 0; index < walk.chunks; ++index) {
    uint32_t chunkSize =
        static_cast<uint32_t>(size - written < walk.chunkBytes ? size - written : walk.chunkBytes);
    if (!present || inARow == kMaxDamagedInARow) {
      // The rest as zeros, in one go.
      damaged += walk.chunks - index;
      if (!appendZeros(file, size - written)) {
        return writeFailureOutcome();
      }
      written = size;
      break;
    }
    uint64_t end = 0;
    bool endKnown = index + 1 == walk.chunks
                        ? stream.size >= walk.tableBytes
                        : chunkStart(partition, stream, walk, index + 1, end, drive);
    if (index + 1 == walk.chunks) {
      end = stream.size - walk.tableBytes;
    }
    const uint8_t* bytes = nullptr;
    bool good = startKnown && endKnown &&
                takeChunk(partition, stream, walk, start, end, chunkSize, drive, bytes);
    if (good) {
      DWORD count = 0;
      if (!WriteFile(file, bytes, chunkSize, &count, nullptr)) {
        return writeFailureOutcome();
      }
      inARow = 0;
    } else {
      if (!appendZeros(file, chunkSize)) {
        return writeFailureOutcome();
      }
      ++damaged;
      ++inARow;
    }
    written += chunkSize;
    start = end;
    startKnown = endKnown;
  }
  if (damaged != 0) {
    printf(" (%llu damaged chunk%s written as zeros)", static_cast<unsigned long long>(damaged),
           damaged == 1 ? "" : "s");
    runCounts().fileDamagedChunks += damaged;
  }
  return ContentOutcome::Done;
}
