// Without the MFT's map, a first pass indexes every record by its number:
// parents are found wherever the MFT grew to, before or after their
// children on the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/crafted_volume.h"

namespace {

using namespace crafted;  // the first extent: records 0 to 15 in clusters 8 to 11

Bytes text(const std::string& content) { return textBytes(content); }

class LearnedPlaces : public CraftedVolumeTest {
 protected:
  void SetUp() override {
    CraftedVolumeTest::SetUp();
    RecordBuilder root(kDirectory);
    root.number(5).fileName(5, u".", 3);
    volume.putRecord(5, root.finish());
  }

  // The second extent of the MFT (records 16 to 19) at cluster 2, before
  // the first one on the disk; record 0, which would tell so, is gone.
  uint64_t secondExtentSector(uint64_t record) const {
    return kFirstSector + 2 * kClusterSectors + 2 * (record - 16);
  }
};

TEST_F(LearnedPlaces, ParentSeenEarlierIsFoundWhereItWasSeen) {
  RecordBuilder directory(kDirectory);
  directory.number(17).fileName(kRoot, u"moved-dir");
  volume.image().writeSector(secondExtentSector(17), directory.finish());
  RecordBuilder file(kFile);
  file.number(6).fileName(17, u"inside.txt").data(text("x"));
  volume.putRecord(6, file.finish());
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "\\moved-dir\n\n\\moved-dir\\inside.txt\n");
  Bytes inside = readFileBytes(out + "/moved-dir/inside.txt");
  EXPECT_EQ(std::string(inside.begin(), inside.end()), "x");
}

TEST_F(LearnedPlaces, ARecordOfTheNumberWhereTheMftWouldHoldItIsPreferred) {
  // A stale copy of record 7 seen first, elsewhere; the live record 7 at
  // its place in the unbroken MFT.
  RecordBuilder stale(kDirectory);
  stale.number(7).fileName(kRoot, u"old-name");
  volume.image().writeSector(secondExtentSector(16), stale.finish());
  RecordBuilder live(kDirectory);
  live.number(7).fileName(kRoot, u"live-name");
  volume.putRecord(7, live.finish());
  RecordBuilder file(kFile);
  file.number(8).fileName(7, u"child.txt").data(text("y"));
  volume.putRecord(8, file.finish());
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "\\old-name\n\n\\live-name\n\\live-name\\child.txt\n");
}

TEST_F(LearnedPlaces, RecordsOfTheOldLayoutTeachNothing) {
  // The older layout keeps its update sequence at 0x2A: 0x2C is no number.
  RecordBuilder directory(kDirectory, 0x30, 0x2A);
  directory.fileName(kRoot, u"old-layout");
  Bytes bytes = directory.finish();
  bytes[0x2C] = 6;  // would claim to be record 6
  volume.image().writeSector(secondExtentSector(17), bytes);
  RecordBuilder file(kFile);
  file.number(9).fileName(6, u"orphan.txt").data(text("z"));
  volume.putRecord(9, file.finish());
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "\\old-layout\n\n\\orphan.txt\n");
}

TEST_F(LearnedPlaces, ParentFurtherOnTheDiskThanItsChildIsFound) {
  // Record 17, a directory made after the MFT outgrew its first extent,
  // lies in an extent far behind its child's record.
  RecordBuilder directory(kDirectory);
  directory.number(17).fileName(kRoot, u"late-dir");
  uint64_t lateSector = kFirstSector + 300 * kClusterSectors + 2;
  volume.image().writeSector(lateSector, directory.finish());
  RecordBuilder file(kFile);
  file.number(6).fileName(17, u"inside.txt").data(text("x"));
  volume.putRecord(6, file.finish());
  ProcessResult result = run(kFirstSector + 400 * kClusterSectors);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "\n\\late-dir\\inside.txt\n\\late-dir\n");
  Bytes inside = readFileBytes(out + "/late-dir/inside.txt");
  EXPECT_EQ(std::string(inside.begin(), inside.end()), "x");
}

TEST_F(LearnedPlaces, TheParentReferencesSequenceChoosesAmongCopies) {
  // Record 7 where the MFT holds it (sequence 1), and a record 7 of
  // sequence 4 elsewhere: the child's reference names sequence 4.
  RecordBuilder old(kDirectory);
  old.number(7).fileName(kRoot, u"sequence-1");
  volume.putRecord(7, old.finish());
  RecordBuilder live(kDirectory);
  live.number(7).fileName(kRoot, u"sequence-4");
  live.bytes()[0x10] = 4;
  volume.image().writeSector(secondExtentSector(16), live.finish());
  RecordBuilder file(kFile);
  file.number(8).fileName(7, u"child.txt").data(text("y"));
  file.bytes()[0x38 + 0x18 + 6] = 4;  // the parent reference's sequence number
  volume.putRecord(8, file.finish());
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "\\sequence-4\n\n\\sequence-1\n\\sequence-4\\child.txt\n");
}

}  // namespace
