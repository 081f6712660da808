// The sector scan over small image files: which sectors are read, which are
// handed on as records, and how a failing read ends the scan.
#include "recover/scan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "recover/bad_sectors.h"
#include "recover/partition.h"
#include "recover/run_counts.h"
#include "tests/support/drive_session.h"
#include "tests/support/fixtures.h"

namespace {

struct PartitionDeleter {
  void operator()(Partition* partition) const { destroyPartition(partition); }
};
using PartitionPtr = std::unique_ptr<Partition, PartitionDeleter>;

// With the MFT's map known the scan is one pass over the range; the map
// given here has its one extent far away, outside these images.
PartitionPtr partitionOver(uint32_t first, uint32_t end, bool mapKnown = true) {
  PartitionPtr partition(createPartition());
  partition->firstSector = first;
  partition->endSector = end;
  partition->clusterSectors = 1;
  partition->mftOffset = 1000000;  // far away: no MFT in these images
  if (mapKnown) {
    partition->mftMap.extents = static_cast<MftExtent*>(malloc(sizeof(MftExtent)));
    partition->mftMap.extents[0] = MftExtent{0, 1000000, 16};
    partition->mftMap.count = 1;
  }
  return partition;
}

// A sector that begins with "FILE" but is no loadable record: the record
// recovery passes it over and its line stays empty.
const Bytes kFileSector = {'F', 'I', 'L', 'E'};

class Scan : public testing::Test {
 protected:
  TempDir work;
  std::string imagePath = work.file("disk.img");

  int scan(Partition& partition, DriveSession& session, std::string* printed) {
    int result = 0;
    OutputDirectory* output = openOutputRoot(work.path().c_str());
    *printed = captureStdout([&] { result = scanPartition(partition, session.drive(), output); });
    closeOutputDirectory(output);
    return result;
  }

  bool wasRead(const DriveSession& session, uint64_t sector) {
    return session.readOffsets().count(sector * 512) != 0;
  }
};

TEST_F(Scan, EmptyRangeReadsNothing) {
  DiskImage image(imagePath, 64 * 512);
  image.writeSector(10, kFileSector);
  DriveSession session(imagePath);
  for (auto [first, end] : {std::pair<uint32_t, uint32_t>{10, 10}, {20, 10}}) {
    PartitionPtr partition = partitionOver(first, end);
    std::string printed;
    EXPECT_EQ(scan(*partition, session, &printed), 1);
    EXPECT_EQ(printed, "");
  }
  EXPECT_TRUE(session.readOffsets().empty());
}

TEST_F(Scan, EndsOneLinePerFileSectorAndStopsBeforeTheEnd) {
  DiskImage image(imagePath, 200 * 512);
  for (uint64_t sector : {3, 10, 99, 100}) {
    image.writeSector(sector, kFileSector);
  }
  image.writeSector(11, {'F', 'I', 'L', 'e'});
  image.writeSector(12, {'x', 'F', 'I', 'L', 'E'});
  DriveSession session(imagePath);
  PartitionPtr partition = partitionOver(0, 100);
  std::string printed;
  EXPECT_EQ(scan(*partition, session, &printed), 1);
  EXPECT_EQ(printed, "\n\n\n");
  EXPECT_TRUE(wasRead(session, 99));
  EXPECT_FALSE(wasRead(session, 100));
}

TEST_F(Scan, NoFileSectorPrintsNothing) {
  DiskImage image(imagePath, 64 * 512);
  DriveSession session(imagePath);
  PartitionPtr partition = partitionOver(0, 64);
  std::string printed;
  EXPECT_EQ(scan(*partition, session, &printed), 1);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(session.readOffsets().size(), 64u);
}

TEST_F(Scan, StepsOverStoredRanges) {
  DiskImage image(imagePath, 300 * 512);
  image.writeSector(150, kFileSector);
  image.writeSector(200, kFileSector);
  DriveSession session(imagePath);
  PartitionPtr partition = partitionOver(100, 300);
  addSkipRange(*partition, 100, 200);
  addSkipRange(*partition, 200, 210);  // adjacent: crossed range by range
  std::string printed;
  EXPECT_EQ(scan(*partition, session, &printed), 1);
  EXPECT_EQ(printed, "");
  for (uint64_t sector = 100; sector < 210; ++sector) {
    EXPECT_FALSE(wasRead(session, sector)) << sector;
  }
  EXPECT_TRUE(wasRead(session, 210));
}

TEST_F(Scan, RangeBeyondThirtyTwoBitsEndsTheScan) {
  DiskImage image(imagePath, 64 * 512);
  DriveSession session(imagePath);
  PartitionPtr partition = partitionOver(10, 64);
  addSkipRange(*partition, 5, uint64_t{1} << 33);
  std::string printed;
  EXPECT_EQ(scan(*partition, session, &printed), 1);
  EXPECT_TRUE(session.readOffsets().empty());
}

TEST_F(Scan, RangePastTheDriveEndIsOneStretchThatSaysSo) {
  DiskImage image(imagePath, 50 * 512);
  image.writeSector(49, kFileSector);
  DriveSession session(imagePath);
  PartitionPtr partition = partitionOver(40, 60);
  std::string printed;
  EXPECT_EQ(scan(*partition, session, &printed), 1);
  EXPECT_EQ(printed,
            "\ntazzle: sectors 50-59 unreadable (The drive cannot find the sector requested)\n");
  EXPECT_EQ(unreadableSectorCount(partition->badSectors), 10u);
}

TEST_F(Scan, BadSectorsArePassedOverAndTheScanGoesOn) {
  DiskImage image(imagePath, 64 * 512);
  image.writeSector(19, kFileSector);
  image.writeSector(23, kFileSector);
  DriveSession session(imagePath);
  session.failSectors(20, 21);
  PartitionPtr partition = partitionOver(0, 64);
  std::string printed;
  EXPECT_EQ(scan(*partition, session, &printed), 1);
  EXPECT_EQ(printed, "\ntazzle: sectors 20-21 unreadable (Input/output error)\n\n");
  EXPECT_EQ(unreadableSectorCount(partition->badSectors), 2u);
  EXPECT_TRUE(wasRead(session, 22));
  EXPECT_TRUE(wasRead(session, 63));
}

// A device of 4096-byte sectors read as a raw disk is on Windows, where a
// read that does not take its sectors whole fails: around a bad sector the
// scan reads sector by sector in whole device sectors, so that only the bad
// one is lost and the records behind it are found. (Reads of 512 bytes
// failed there, and the whole range behind the bad sector with them.)
TEST_F(Scan, BadSectorOfAFourKibDeviceCostsOnlyItself) {
  requireTool("losetup");
  DiskImage image(imagePath, 4 << 20);
  for (uint64_t sector : {3, 805, 900, 5001}) {
    image.writeSector(sector, kFileSector);
  }
  ProcessResult attached =
      runProgram({"losetup", "--sector-size", "4096", "--find", "--show", imagePath});
  ASSERT_EQ(attached.exitCode, 0) << attached.err;
  std::string device = attached.out.substr(0, attached.out.find('\n'));
  std::string printed;
  uint64_t unreadable = 0;
  {
    DriveSession session(device);
    session.failReadsOffSectors(4096);
    session.failSectors(800, 807);  // one device sector
    cacheDriveReads(session.drive());
    PartitionPtr partition = partitionOver(0, 8192);
    EXPECT_EQ(scan(*partition, session, &printed), 1);
    cacheDriveReads(nullptr);
    unreadable = unreadableSectorCount(partition->badSectors);
  }
  EXPECT_EQ(runProgram({"losetup", "--detach", device}).exitCode, 0);
  EXPECT_EQ(printed, "\ntazzle: sectors 800-807 unreadable (Input/output error)\n\n\n");
  EXPECT_EQ(unreadable, 8u);
}

TEST_F(Scan, ShortReadLeavesNoStaleBytes) {
  // The last sector of the image holds only "FI": the rest of the buffer
  // must not keep "LE" from the sector before.
  DiskImage image(imagePath, 10 * 512 + 2);
  image.writeSector(9, kFileSector);
  image.writeAt(10 * 512, {'F', 'I'});
  DriveSession session(imagePath);
  PartitionPtr partition = partitionOver(0, 11);
  std::string printed;
  EXPECT_EQ(scan(*partition, session, &printed), 1);
  EXPECT_EQ(printed, "\n");
}

}  // namespace

// Without the MFT's map a first pass reads the range; the scan after it
// goes from one "FILE" sector to the next without reading the range again,
// and says what a scan that reads it says. Where the first pass met an
// unreadable stretch or the drive's end, the scan reads again and meets
// them where it always does.
struct FirstPassCase {
  const char* name;
  uint32_t end;                   // the range's end; the image holds 4096 sectors
  std::vector<uint64_t> failing;  // sectors that fail to read
  bool readOnce;                  // the range's bytes are read once in all
};

class ScanAfterFirstPass : public testing::TestWithParam<FirstPassCase> {
 protected:
  TempDir work;
  std::string imagePath = work.file("disk.img");
};

TEST_P(ScanAfterFirstPass, SaysWhatAReadingScanSays) {
  const FirstPassCase& test = GetParam();
  DiskImage image(imagePath, 4096 * 512);
  for (uint64_t sector : {3, 200, 201, 1500, 4000, 4095}) {
    image.writeSector(sector, kFileSector);
  }
  std::string outputs[2];
  for (int withMap = 0; withMap < 2; ++withMap) {
    DriveSession session(imagePath);
    for (uint64_t sector : test.failing) {
      session.failSectors(sector, sector);
    }
    PartitionPtr partition = partitionOver(0, test.end, withMap == 1);
    TempDir out;
    OutputDirectory* output = openOutputRoot(out.path().c_str());
    DriveReadCounts before = driveReadCounts();
    outputs[withMap] =
        captureStdout([&] { EXPECT_EQ(scanPartition(*partition, session.drive(), output), 1); });
    DriveReadCounts after = driveReadCounts();
    closeOutputDirectory(output);
    // Once: the range and the few records' own bytes; twice: the range again.
    uint64_t range = uint64_t{4096} * 512;
    if (withMap == 0) {
      if (test.readOnce) {
        EXPECT_LT(after.bytes - before.bytes, range + range / 10);
      } else {
        EXPECT_GT(after.bytes - before.bytes, range + range / 2);
      }
    }
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0], "");
}

// The first pass reads the range in turn a MiB at a time, as the scan with
// the map does, where windows of 64 KiB would take sixteen reads a MiB; the
// scan after it reads what each "FILE" sector needs.
class FirstPass : public testing::Test {
 protected:
  TempDir work;
  std::string imagePath = work.file("disk.img");
};

TEST_F(FirstPass, ReadsTheRangeAMiBAtATime) {
  constexpr uint32_t kSectors = 8 << 11;  // 8 MiB
  DiskImage image(imagePath, uint64_t{kSectors} * 512);
  const std::vector<uint64_t> fileSectors = {3, 5000, 9000, 16000};
  for (uint64_t sector : fileSectors) {
    image.writeSector(sector, kFileSector);
  }
  DriveSession session(imagePath);
  PartitionPtr partition = partitionOver(0, kSectors, false);
  TempDir out;
  OutputDirectory* output = openOutputRoot(out.path().c_str());
  cacheDriveReads(session.drive());
  DriveReadCounts before = driveReadCounts();
  captureStdout([&] { EXPECT_EQ(scanPartition(*partition, session.drive(), output), 1); });
  DriveReadCounts after = driveReadCounts();
  cacheDriveReads(nullptr);
  closeOutputDirectory(output);
  EXPECT_LE(after.reads - before.reads, 8 + 3 * fileSectors.size());
}

// With the MFT's map known, the pass over deleted records reads neither the
// MFT's extents nor the range again: it goes from one "FILE" sector the
// live pass read to the next, and meets every one of them. Where the live
// pass could not read a sector, the deleted pass reads again.
TEST_P(ScanAfterFirstPass, DeletedPassWithTheMapMeetsWhatTheLivePassRead) {
  const FirstPassCase& test = GetParam();
  DiskImage image(imagePath, 4096 * 512);
  const std::vector<uint64_t> fileSectors = {3, 104, 110, 200, 201, 1500, 4000, 4095};
  for (uint64_t sector : fileSectors) {
    image.writeSector(sector, kFileSector);
  }
  DriveSession session(imagePath);
  for (uint64_t sector : test.failing) {
    session.failSectors(sector, sector);
  }
  PartitionPtr partition = partitionOver(0, test.end);
  partition->mftMap.extents[0] = MftExtent{0, 100, 16};  // sectors 100 to 115
  partition->recoverDeleted = true;
  TempDir out;
  OutputDirectory* output = openOutputRoot(out.path().c_str());
  DriveReadCounts before = driveReadCounts();
  uint64_t recordsBefore = runCounts().records;
  captureStdout([&] { EXPECT_EQ(scanPartition(*partition, session.drive(), output), 1); });
  DriveReadCounts after = driveReadCounts();
  closeOutputDirectory(output);
  // Both passes meet every sector that begins with "FILE".
  EXPECT_EQ(runCounts().records - recordsBefore, 2 * fileSectors.size());
  uint64_t range = uint64_t{4096} * 512;
  if (test.readOnce) {
    EXPECT_LT(after.bytes - before.bytes, range + range / 10);
  } else {
    EXPECT_GT(after.bytes - before.bytes, range + range / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, ScanAfterFirstPass,
                         testing::Values(FirstPassCase{"Clean", 4096, {}, true},
                                         FirstPassCase{"AnUnreadableSector", 4096, {1000}, false},
                                         FirstPassCase{"PastTheDriveEnd", 4200, {}, false}),
                         [](const testing::TestParamInfo<FirstPassCase>& info) {
                           return std::string(info.param.name);
                         });
