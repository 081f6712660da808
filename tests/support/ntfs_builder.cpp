/*
 * Assembles NTFS records and volumes byte by byte. A RecordBuilder writes the header, then appends
 * attributes at a moving end, each helper building its attribute in a buffer of its own and
 * passing it to raw(). finish() works on a copy: it adds the end marker and the size in use, then
 * applies the update sequence. A VolumeBuilder turns record and cluster numbers into sectors of
 * the image and writes the finished bytes there. Changes to a record's contents belong before
 * finish(), since protection moves two bytes of each 512 into the array.
 */
#include "tests/support/ntfs_builder.h"

#include <stdexcept>

namespace {

void putName(Bytes& bytes, size_t offset, const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    putLe16(bytes, offset + 2 * i, static_cast<uint16_t>(name[i]));
  }
}

size_t align8(size_t value) { return (value + 7) & ~static_cast<size_t>(7); }

}  // namespace

RecordBuilder::RecordBuilder(uint16_t flags, uint16_t firstAttribute, uint16_t updateSequenceOffset)
    : bytes_(1024, 0), next_(firstAttribute), updateSequenceOffset_(updateSequenceOffset) {
  bytes_[0] = 'F', bytes_[1] = 'I', bytes_[2] = 'L', bytes_[3] = 'E';
  putLe16(bytes_, 0x04, updateSequenceOffset);
  // Three words: the sequence number and one saved word for each 512-byte half. From 0x30 they end
  // at 0x36, so attributes can start at 0x38.
  putLe16(bytes_, 0x06, 3);
  putLe16(bytes_, 0x10, 1);  // sequence number
  putLe16(bytes_, 0x12, 1);  // link count
  putLe16(bytes_, 0x14, firstAttribute);
  putLe16(bytes_, 0x16, flags);
  putLe32(bytes_, 0x1C, 1024);
}

// Needs the update sequence array at 0x30 or later: with the array at 0x2A, these bytes hold its
// saved words and finish() overwrites them.
RecordBuilder& RecordBuilder::number(uint32_t recordNumber) {
  putLe32(bytes_, 0x2C, recordNumber);
  return *this;
}

RecordBuilder& RecordBuilder::sequence(uint16_t sequenceNumber) {
  putLe16(bytes_, 0x10, sequenceNumber);
  return *this;
}

uint32_t RecordBuilder::raw(const Bytes& bytes) {
  uint32_t at = next_;
  // The 8 bytes kept back are for the end marker and the word after it, which unprotected() counts
  // as in use. With attributes from 0x38, 1024 - 56 - 8 = 960 bytes fit.
  if (at + bytes.size() + 8 > bytes_.size()) {
    throw std::length_error("crafted record overflows 1024 bytes");
  }
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + at);
  next_ = static_cast<uint32_t>(at + bytes.size());
  return at;
}

// Puts the name right after the 0x18-byte header and the value at the next multiple of 8. An
// unnamed 5-byte value lies at 0x18 and gives an attribute of 32 bytes, while the value length
// field still says 5.
uint32_t RecordBuilder::resident(uint32_t type, const Bytes& value, const std::u16string& name) {
  size_t nameOffset = 0x18;
  size_t valueOffset = align8(nameOffset + 2 * name.size());
  Bytes attribute(align8(valueOffset + value.size()), 0);
  putLe32(attribute, 0x00, type);
  putLe32(attribute, 0x04, static_cast<uint32_t>(attribute.size()));
  attribute[0x08] = 0;
  attribute[0x09] = static_cast<uint8_t>(name.size());
  putLe16(attribute, 0x0A, static_cast<uint16_t>(nameOffset));
  putLe32(attribute, 0x10, static_cast<uint32_t>(value.size()));
  putLe16(attribute, 0x14, static_cast<uint16_t>(valueOffset));
  putName(attribute, nameOffset, name);
  std::copy(value.begin(), value.end(), attribute.begin() + valueOffset);
  return raw(attribute);
}

uint32_t RecordBuilder::nonResident(uint32_t type, const Bytes& runs, uint64_t dataSize,
                                    const std::u16string& name, uint16_t flags,
                                    uint8_t compressionUnit, uint64_t allocatedSize) {
  // With a compression unit the header is 8 bytes longer, as the compressed size has its field at
  // 0x40.
  size_t nameOffset = compressionUnit != 0 ? 0x48 : 0x40;
  size_t runsOffset = align8(nameOffset + 2 * name.size());
  // The extra byte leaves a zero after the runs, so the list ends even when `runs` has no
  // terminator.
  Bytes attribute(align8(runsOffset + runs.size() + 1), 0);
  putLe32(attribute, 0x00, type);
  putLe32(attribute, 0x04, static_cast<uint32_t>(attribute.size()));
  attribute[0x08] = 1;
  attribute[0x09] = static_cast<uint8_t>(name.size());
  putLe16(attribute, 0x0A, static_cast<uint16_t>(nameOffset));
  putLe16(attribute, 0x0C, flags);
  putLe16(attribute, 0x20, static_cast<uint16_t>(runsOffset));
  attribute[0x22] = compressionUnit;
  putLe64(attribute, 0x28, allocatedSize != 0 ? allocatedSize : dataSize);
  putLe64(attribute, 0x30, dataSize);
  putLe64(attribute, 0x38, dataSize);
  putName(attribute, nameOffset, name);
  std::copy(runs.begin(), runs.end(), attribute.begin() + runsOffset);
  return raw(attribute);
}

RecordBuilder& RecordBuilder::standardInformation(const Stamps& stamps, uint32_t attributes) {
  Bytes value(0x48, 0);
  putLe64(value, 0x00, stamps.creation);
  putLe64(value, 0x08, stamps.modification);
  putLe64(value, 0x10, stamps.mftChange);
  putLe64(value, 0x18, stamps.access);
  putLe32(value, 0x20, attributes);
  resident(0x10, value);
  return *this;
}

Bytes fileNameValue(uint64_t parentRecord, const std::u16string& name, uint8_t nameSpace,
                    const Stamps& stamps, uint32_t attributes) {
  Bytes value(0x42 + 2 * name.size(), 0);
  // Sequence number 1 unless the reference carries one.
  bool sequenced = (parentRecord >> 48) != 0;
  putLe64(value, 0x00, sequenced ? parentRecord : parentRecord | (static_cast<uint64_t>(1) << 48));
  putLe64(value, 0x08, stamps.creation);
  putLe64(value, 0x10, stamps.modification);
  putLe64(value, 0x18, stamps.mftChange);
  putLe64(value, 0x20, stamps.access);
  putLe32(value, 0x38, attributes);
  value[0x40] = static_cast<uint8_t>(name.size());
  value[0x41] = nameSpace;
  putName(value, 0x42, name);
  return value;
}

RecordBuilder& RecordBuilder::fileName(uint64_t parentRecord, const std::u16string& name,
                                       uint8_t nameSpace, const Stamps& stamps,
                                       uint32_t attributes) {
  resident(0x30, fileNameValue(parentRecord, name, nameSpace, stamps, attributes));
  return *this;
}

RecordBuilder& RecordBuilder::data(const Bytes& content) {
  resident(0x80, content);
  return *this;
}

RecordBuilder& RecordBuilder::data(const Bytes& runs, uint64_t dataSize) {
  nonResident(0x80, runs, dataSize);
  return *this;
}

// Changes a copy only, so more attributes can be appended to the builder afterwards.
Bytes RecordBuilder::unprotected() const {
  Bytes record = bytes_;
  putLe32(record, next_, 0xFFFFFFFF);
  putLe32(record, 0x18, next_ + 8);  // bytes in use
  return record;
}

Bytes RecordBuilder::finish(uint16_t usn) const {
  Bytes record = unprotected();
  protectRecord(record, usn);
  return record;
}

// Finds the array through the record's own header, so a patched offset or count takes effect. With
// a count of 3, the words at 510 and 1022 are saved behind the sequence number and then replaced
// by it. Apply it once only: a second pass would save the sequence number over the true words.
void protectRecord(Bytes& record, uint16_t usn) {
  size_t array = static_cast<size_t>(record[4] | (record[5] << 8));
  size_t count = static_cast<size_t>(record[6] | (record[7] << 8));
  putLe16(record, array, usn);
  for (size_t stride = 0; stride + 1 < count && (stride + 1) * 512 <= record.size(); ++stride) {
    size_t last = stride * 512 + 510;
    record.at(array + 2 + 2 * stride) = record[last];
    record.at(array + 3 + 2 * stride) = record[last + 1];
    putLe16(record, last, usn);
  }
}

// Each run is a byte with the length's size in the low half and the delta's in the high half, then
// both fields. The delta is signed, so it grows by a byte when its top bit would mislead: (4, 128)
// gives 21 04 80 00, while a delta of -128 needs only 80.
Bytes runList(const std::vector<std::pair<uint64_t, int64_t>>& runs) {
  Bytes list;
  for (const auto& [length, delta] : runs) {
    Bytes lengthBytes;
    for (uint64_t value = length; value != 0 || lengthBytes.empty(); value >>= 8) {
      lengthBytes.push_back(static_cast<uint8_t>(value));
    }
    Bytes deltaBytes;
    if (delta != 0) {
      int64_t value = delta;
      for (;;) {
        uint8_t byte = static_cast<uint8_t>(value);
        deltaBytes.push_back(byte);
        value >>= 8;  // arithmetic shift keeps the sign
        bool signBit = (byte & 0x80) != 0;
        if ((value == 0 && !signBit) || (value == -1 && signBit)) {
          break;
        }
      }
    }
    list.push_back(static_cast<uint8_t>(lengthBytes.size() | (deltaBytes.size() << 4)));
    list.insert(list.end(), lengthBytes.begin(), lengthBytes.end());
    list.insert(list.end(), deltaBytes.begin(), deltaBytes.end());
  }
  list.push_back(0);
  return list;
}

VolumeBuilder::VolumeBuilder(const std::string& path, uint64_t totalSectors, uint32_t firstSector,
                             uint32_t clusterSectors, uint32_t mftOffset)
    : image_(path, totalSectors * 512),
      firstSector_(firstSector),
      clusterSectors_(clusterSectors),
      mftOffset_(mftOffset) {}

void VolumeBuilder::putRecord(uint64_t record, const Bytes& bytes) const {
  // A record of the NTFS 3.1 layout says its own number at 0x2C, as NTFS
  // writes it; one built without a number gets the number of its place.
  Bytes placed = bytes;
  // An array below 0x30 would overlap the number, so such records stay as they are. Patching after
  // protection is harmless here, because 0x2C is not in the last word of a 512-byte stride.
  if (placed.size() >= 0x30 && (placed[0x04] | placed[0x05] << 8) >= 0x30 && placed[0x2C] == 0 &&
      placed[0x2D] == 0 && placed[0x2E] == 0 && placed[0x2F] == 0) {
    putLe32(placed, 0x2C, static_cast<uint32_t>(record));
  }
  image_.writeSector(recordSector(record), placed);
}

void VolumeBuilder::putCluster(uint64_t lcn, const Bytes& bytes) const {
  // Clusters count from the partition's start: with first sector 2048 and 8 sectors per cluster,
  // cluster 4 is at sector 2080.
  image_.writeSector(firstSector_ + lcn * clusterSectors_, bytes);
}

void VolumeBuilder::putRoot() const {
  RecordBuilder root(3);
  root.fileName(5, u".", 3);
  putRecord(5, root.finish());
}

std::vector<std::string> VolumeBuilder::arguments(const std::string& outputDirectory,
                                                  uint64_t endSector) const {
  return {"0",
          std::to_string(firstSector_),
          std::to_string(endSector),
          std::to_string(clusterSectors_),
          std::to_string(mftOffset_),
          outputDirectory};
}
