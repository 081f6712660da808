// Crafted NTFS structures for tests: MFT records attribute by attribute,
// protected by an update sequence the way NTFS writes them, and small
// volumes laid out sector by sector in an image file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

// FILETIME-style stamps of a crafted name or standard information.
struct Stamps {
  uint64_t creation = 0;
  uint64_t modification = 0;  // last write (0x08 of $STANDARD_INFORMATION, 0x10 of $FILE_NAME)
  uint64_t mftChange = 0;     // 0x10 of $STANDARD_INFORMATION, 0x18 of $FILE_NAME
  uint64_t access = 0;
};

// One 1024-byte MFT record in the layout of NTFS 3.1: the update sequence
// array at 0x30 and the attributes from 0x38 (both may be moved).
class RecordBuilder {
 public:
  explicit RecordBuilder(uint16_t flags = 1, uint16_t firstAttribute = 0x38,
                         uint16_t updateSequenceOffset = 0x30);

  // Appends an attribute with a resident value and returns its offset.
  uint32_t resident(uint32_t type, const Bytes& value, const std::u16string& name = u"");
  // Appends a non-resident attribute with the given run list and sizes; the
  // allocated size is the data size unless given.
  uint32_t nonResident(uint32_t type, const Bytes& runList, uint64_t dataSize,
                       const std::u16string& name = u"", uint16_t flags = 0,
                       uint8_t compressionUnit = 0, uint64_t allocatedSize = 0);
  // Sets the record's own number in its header (0x2C, NTFS 3.1).
  RecordBuilder& number(uint32_t recordNumber);
  // Sets the header's sequence number (0x10; 1 unless set).
  RecordBuilder& sequence(uint16_t sequenceNumber);

  // Appends raw bytes as they stand (for damaged attributes).
  uint32_t raw(const Bytes& bytes);

  RecordBuilder& standardInformation(const Stamps& stamps, uint32_t attributes);
  RecordBuilder& fileName(uint64_t parentRecord, const std::u16string& name, uint8_t nameSpace = 1,
                          const Stamps& stamps = {}, uint32_t attributes = 0);
  RecordBuilder& data(const Bytes& content);
  RecordBuilder& data(const Bytes& runList, uint64_t dataSize);

  // The record bytes: end marker after the last attribute, then the update
  // sequence applied (the last word of each 512-byte stride replaced by the
  // sequence number `usn`, its true value kept in the array).
  Bytes finish(uint16_t usn = 0x0001) const;

  // The record before protection, end marker included (for patching).
  Bytes unprotected() const;
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
  uint32_t next_;
  uint16_t updateSequenceOffset_;
};

// The value of a $FILE_NAME attribute. The parent reference's sequence
// number is the one in bits 48 to 63 of `parentRecord`, 1 when they are 0.
Bytes fileNameValue(uint64_t parentRecord, const std::u16string& name, uint8_t nameSpace,
                    const Stamps& stamps = {}, uint32_t attributes = 0);

// Applies the update sequence to a record of `size` bytes in place.
void protectRecord(Bytes& record, uint16_t usn);

// A run list from (length, delta) pairs; a delta of 0 writes a sparse run.
// Each field is written in as few bytes as hold it.
Bytes runList(const std::vector<std::pair<uint64_t, int64_t>>& runs);

// A small volume in an image file: a partition at `firstSector`, clusters of
// `clusterSectors` sectors, records placed at firstSector + mftOffset + 2n.
class VolumeBuilder {
 public:
  VolumeBuilder(const std::string& path, uint64_t totalSectors, uint32_t firstSector,
                uint32_t clusterSectors, uint32_t mftOffset);
  const DiskImage& image() const { return image_; }
  const std::string& path() const { return image_.path(); }
  uint64_t recordSector(uint64_t record) const { return firstSector_ + mftOffset_ + 2 * record; }
  void putRecord(uint64_t record, const Bytes& bytes) const;
  void putCluster(uint64_t lcn, const Bytes& bytes) const;
  // A root directory record (record 5, its own parent, named ".").
  void putRoot() const;
  // Command-line arguments for a recovery of this volume from drive 0.
  std::vector<std::string> arguments(const std::string& outputDirectory, uint64_t endSector) const;

 private:
  DiskImage image_;
  uint32_t firstSector_;
  uint32_t clusterSectors_;
  uint32_t mftOffset_;
};
