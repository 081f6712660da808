// Record loading: the "FILE" test, the update sequence and the record
// buffer, read from crafted images through the platform layer.
#include "ntfs/mft_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ntfs/error_codes.h"
#include "tests/ntfs/ntfs_test_support.h"
#include "tests/support/ntfs_builder.h"

namespace {

constexpr uint32_t kFirstSector = 63;
constexpr uint32_t kMftOffset = 600;
constexpr uint64_t kImageSectors = 2048;
constexpr uint16_t kUsn = 0x0A0B;

// A named record whose second half holds an attribute too, so both strides
// carry bytes that matter.
Bytes namedRecord(const std::u16string& name) {
  RecordBuilder record;
  record.fileName(5, name);
  record.data(Bytes(600, 0x5A));
  return record.unprotected();
}

// Writes records 0 and 1 (each protected with its own sequence number) and
// loads record 0 with the given cluster size.
struct LoadedRecord {
  TempDir directory;
  VolumeBuilder volume;
  VolumeFixture partition;
  DriveSession drive;
  MftRecord record;
  bool loaded;
  DWORD lastError;

  LoadedRecord(uint32_t clusterSectors, const Bytes& record0, const Bytes& record1)
      : volume(directory.file("disk.img"), kImageSectors, kFirstSector, clusterSectors, kMftOffset),
        partition(kFirstSector, clusterSectors, kMftOffset),
        drive(volume.path()),
        record(*partition) {
    volume.image().writeSector(volume.recordSector(0), record0);
    volume.image().writeSector(volume.recordSector(1), record1);
    SetLastError(12345);
    loaded = record.loadRecord(volume.recordSector(0), drive.drive());
    lastError = GetLastError();
  }
};

Bytes protect(Bytes record, uint16_t usn) {
  protectRecord(record, usn);
  return record;
}

// The record as fixups leave it: the bytes before protection, with the
// update sequence array as it was stored.
Bytes restored(const Bytes& plain, const Bytes& stored) {
  Bytes record = plain;
  size_t array = stored[4] | (stored[5] << 8);
  size_t count = std::min<size_t>(stored[6] | (stored[7] << 8), 1 + 1024 / 512);
  for (size_t i = array; i < array + 2 * count && i < record.size(); ++i) {
    record[i] = stored[i];
  }
  return record;
}

Bytes bufferBytes(const MftRecord& record, uint32_t from, uint32_t length) {
  return Bytes(record.data + from, record.data + from + length);
}

// The buffer is the record, whatever the cluster: a cluster of 2 MiB is not
// read for a record of 1 KiB.
TEST(LoadRecord, BufferHoldsTheRecordWhateverTheCluster) {
  for (uint32_t clusterSectors : {1u, 2u, 8u, 4096u}) {
    SCOPED_TRACE(clusterSectors);
    Bytes plain0 = namedRecord(u"first");
    Bytes record0 = protect(plain0, kUsn);
    Bytes record1 = protect(namedRecord(u"second"), 0x0707);
    LoadedRecord load(clusterSectors, record0, record1);
    ASSERT_TRUE(load.loaded);
    EXPECT_EQ(load.lastError, 0u);
    ASSERT_EQ(load.record.size, 1024u);
    EXPECT_EQ(load.record.sector, kFirstSector + kMftOffset);
    // Both strides of the record read as they were before protection.
    EXPECT_EQ(bufferBytes(load.record, 0, 1024), restored(plain0, record0));
  }
}

TEST(LoadRecord, CountOfOneRestoresNothing) {
  Bytes plain = namedRecord(u"one");
  putLe16(plain, 0x06, 1);
  Bytes stored = protect(plain, kUsn);  // a count of 1 protects no stride
  stored[510] = 0x11;                   // whatever the last words hold
  stored[1022] = 0x22;
  LoadedRecord load(2, stored, Bytes(1024, 0));
  ASSERT_TRUE(load.loaded);
  EXPECT_EQ(bufferBytes(load.record, 0, 1024), stored);
}

TEST(LoadRecord, RejectsBadSignaturesAndUpdateSequences) {
  struct Case {
    const char* name;
    uint8_t clusterSectors;
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      {"stride 1 differs", 2, [](Bytes& r) { r[1023] ^= 0x01; }},
      {"stride 0 differs", 8, [](Bytes& r) { r[510] ^= 0x80; }},
      {"stride 1 differs, one sector per cluster", 1, [](Bytes& r) { r[1022] ^= 0x01; }},
      {"lower case signature", 2, [](Bytes& r) { r[0] = 'f', r[1] = 'i', r[2] = 'l', r[3] = 'e'; }},
      {"last signature byte", 2, [](Bytes& r) { r[3] = 'F'; }},
      {"first signature byte", 2, [](Bytes& r) { r[0] = ' '; }},
      {"BAAD record", 2, [](Bytes& r) { r[0] = 'B', r[1] = 'A', r[2] = 'A', r[3] = 'D'; }},
      {"count 0", 2, [](Bytes& r) { putLe16(r, 0x06, 0); }},
      {"array offset outside the buffer", 2, [](Bytes& r) { putLe16(r, 0x04, 0xFFFF); }},
      {"array reaching past the buffer", 2, [](Bytes& r) { putLe16(r, 0x04, 1020); }},
      {"array offset outside a large buffer", 8, [](Bytes& r) { putLe16(r, 0x04, 0xFFFE); }},
      // The count cuts the record into its strides: 0xFFFF words cut 1024
      // bytes unevenly, 9 into strides of 128 bytes.
      {"count that cuts the record unevenly", 2, [](Bytes& r) { putLe16(r, 0x06, 0xFFFF); }},
      {"strides shorter than 256 bytes", 2, [](Bytes& r) { putLe16(r, 0x06, 9); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stored = protect(namedRecord(u"bad"), kUsn);
    c.damage(stored);
    LoadedRecord load(c.clusterSectors, stored, protect(namedRecord(u"next"), kUsn));
    EXPECT_FALSE(load.loaded);
    EXPECT_EQ(load.lastError, ERROR_NTFS_INVALID);
    EXPECT_EQ(load.record.data, nullptr);
    EXPECT_EQ(load.record.flags(), 0);
  }
}

TEST(LoadRecord, RecordPastTheDriveEndSaysSo) {
  TempDir directory;
  // The record's second sector lies past the end of the drive.
  VolumeBuilder volume(directory.file("disk.img"), kFirstSector + kMftOffset + 1, kFirstSector, 1,
                       kMftOffset);
  Bytes stored = protect(namedRecord(u"cut"), kUsn);
  volume.putRecord(0, Bytes(stored.begin(), stored.begin() + 512));
  VolumeFixture partition(kFirstSector, 1, kMftOffset);
  DriveSession drive(volume.path());
  for (uint64_t sector : {volume.recordSector(0), volume.recordSector(5)}) {
    SCOPED_TRACE(sector);
    MftRecord record(*partition);
    EXPECT_FALSE(record.loadRecord(sector, drive.drive()));
    EXPECT_EQ(GetLastError(), ERROR_SECTOR_NOT_FOUND);
    EXPECT_EQ(record.data, nullptr);
  }
}

TEST(ApplyFixups, StridesBeforeAMismatchStayRestored) {
  Bytes plain = namedRecord(u"half");
  Bytes stored = protect(plain, kUsn);
  stored[1022] ^= 0xFF;
  EXPECT_FALSE(applyFixups(stored.data(), static_cast<uint32_t>(stored.size())));
  EXPECT_EQ(stored[510], plain[510]);
  EXPECT_EQ(stored[511], plain[511]);
}

TEST(ApplyFixups, SmallBuffersAreNeverReadPastTheirEnd) {
  // A buffer too short for strides of 256 bytes, or one that ends inside
  // the header, is no record.
  Bytes stored = protect(namedRecord(u"short"), kUsn);
  uint8_t* small = blockOf(Bytes(stored.begin(), stored.begin() + 100));
  EXPECT_FALSE(applyFixups(small, 100));
  blockRelease(small);
  uint8_t* header = blockOf(Bytes(stored.begin(), stored.begin() + 6));
  EXPECT_FALSE(applyFixups(header, 6));
  blockRelease(header);
}

// A record of 4096 bytes as NTFS writes it on 4096-byte sectors, and on
// 512e disks: the update sequence array at 0x30 with `count` words, the
// attributes behind it, bytes that matter in every stride, and each of the
// count - 1 strides of `strideBytes` protected. `plain` gets the record
// before protection.
Bytes recordOf4096(uint16_t count, uint32_t strideBytes, Bytes* plain) {
  RecordBuilder builder(1, 0x48);
  builder.fileName(5, u"big");
  builder.data(Bytes(600, 0x5A));
  Bytes record = builder.unprotected();
  record.resize(4096, 0);
  for (size_t i = 1024; i < record.size(); ++i) {
    record[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  putLe32(record, 0x1C, 4096);
  putLe16(record, 0x06, count);
  *plain = record;
  putLe16(record, 0x30, kUsn);
  for (uint32_t i = 0; i + 1 < count; ++i) {
    size_t last = size_t{i} * strideBytes + strideBytes - 2;
    record[0x32 + 2 * i] = record[last];
    record[0x33 + 2 * i] = record[last + 1];
    putLe16(record, last, kUsn);
  }
  return record;
}

TEST(LoadRecord, RecordsOf4096BytesAreFixedUpOverEveryStride) {
  struct Case {
    const char* name;
    uint32_t volumeRecordBytes;  // 0: the volume does not know it
    uint16_t count;
    uint32_t strideBytes;
    std::function<void(Bytes&)> damage;
    bool loads;
  };
  auto none = [](Bytes&) {};
  const Case cases[] = {
      {"strides of 512, the size the volume's", 4096, 9, 512, none, true},
      {"strides of 512, the size the record's own", 0, 9, 512, none, true},
      {"strides of 2048", 4096, 3, 2048, none, true},
      {"the last stride differs", 4096, 9, 512, [](Bytes& r) { r[4094] ^= 0x01; }, false},
      {"the record's size unknown and no size of its own", 0, 9, 512,
       [](Bytes& r) { putLe32(r, 0x1C, 3000); }, false},
      // A volume of 1024-byte records reads a quarter of it, which nine
      // words cut into strides of 128 bytes.
      {"read as a record of 1024 bytes", 1024, 9, 512, none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir directory;
    VolumeBuilder image(directory.file("disk.img"), kImageSectors, kFirstSector, 8, kMftOffset);
    Bytes plain;
    Bytes stored = recordOf4096(c.count, c.strideBytes, &plain);
    c.damage(stored);
    image.putRecord(0, stored);
    VolumeFixture volume(kFirstSector, 8, kMftOffset);
    volume->recordBytes = c.volumeRecordBytes;
    DriveSession drive(image.path());
    MftRecord record(*volume);
    ASSERT_EQ(record.loadRecord(kFirstSector + kMftOffset, drive.drive()), c.loads);
    if (!c.loads) {
      EXPECT_EQ(GetLastError(), ERROR_NTFS_INVALID);
      EXPECT_EQ(volume->recordBytes, c.volumeRecordBytes);
      continue;
    }
    ASSERT_EQ(record.size, 4096u);
    Bytes expected = plain;
    for (size_t i = 0x30; i < 0x30 + 2u * c.count; ++i) {
      expected[i] = stored[i];  // the array stays as stored
    }
    EXPECT_EQ(bufferBytes(record, 0, 4096), expected);
    // The first record that says its size makes it the volume's.
    EXPECT_EQ(volume->recordBytes, 4096u);
  }
}

}  // namespace
