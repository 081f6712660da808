// The live MFT first: with record 0 telling the MFT's extents, those are
// scanned before anything else, so stale record copies stored as file
// content are stepped over instead of taking the live names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/crafted_volume.h"

namespace {

using namespace crafted;  // the MFT's first extent at cluster 8

Bytes text(const std::string& content) { return textBytes(content); }

class LiveMftFirst : public CraftedVolumeTest {
 protected:
  void putMftRecord(const Bytes& runs, uint64_t records) const {
    RecordBuilder mft(kFile);
    mft.fileName(kRoot, u"$MFT", 3).data(runs, records * 1024);
    volume.putRecord(0, mft.finish());
  }

  // A data area before the MFT (clusters 2 and 3) holding, as a shadow-copy
  // store would, a stale copy of record 17.
  void putStoreWithStaleCopy() const {
    RecordBuilder stale(kFile);
    stale.number(17).fileName(kRoot, u"report.txt").data(text("old"));
    Bytes store = stale.finish();
    store.resize(2 * 4096, 0);
    volume.putCluster(2, store);
    RecordBuilder holder(kFile);
    holder.fileName(kRoot, u"store.bin").data(runList({{2, 2}}), 2 * 4096);
    volume.putRecord(16, holder.finish());
    RecordBuilder live(kFile);
    live.fileName(kRoot, u"report.txt").data(text("new"));
    volume.putRecord(17, live.finish());
  }
};

TEST_F(LiveMftFirst, LiveRecordsKeepThePlainNames) {
  putMftRecord(runList({{8, 8}}), 32);
  putStoreWithStaleCopy();
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "\n\n\\store.bin\n\\report.txt\n");
  EXPECT_EQ(content("report.txt"), "new");
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"report.txt", "store.bin"}));
}

TEST_F(LiveMftFirst, WithoutRecordZeroTheSinglePassMeetsTheCopyFirst) {
  putStoreWithStaleCopy();  // record 0 left empty
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "\\report.txt\n\n\\store.bin\n\\report.txt.0\n");
  EXPECT_EQ(content("report.txt"), "old");
  EXPECT_EQ(content("report.txt.0"), "new");
}

TEST_F(LiveMftFirst, ExtentOutsideTheRangeStillPlacesParents) {
  // Records 0 to 7 in clusters 8 and 9, records 8 to 15 in clusters 300 and
  // 301, beyond the end of the scan.
  putMftRecord(runList({{2, 8}, {2, 292}}), 16);
  RecordBuilder outside(kDirectory);
  outside.number(9).fileName(kRoot, u"outside-dir");
  uint64_t outsideSector = kFirstSector + 300 * kClusterSectors + 2 * (9 - 8);
  volume.image().writeSector(outsideSector, outside.finish());
  RecordBuilder file(kFile);
  file.fileName(9, u"file.txt").data(text("x"));
  volume.putRecord(6, file.finish());
  // The contiguous place of record 9, which must not be taken for it.
  RecordBuilder decoy(kDirectory);
  decoy.fileName(kRoot, u"wrong-place");
  volume.putRecord(9, decoy.finish());
  ProcessResult result = run(kFirstSector + 200 * kClusterSectors);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out.substr(0, result.out.find('\n', result.out.find("file.txt"))),
            "\n\n\\outside-dir\\file.txt");
  EXPECT_EQ(content("outside-dir/file.txt"), "x");
}

// A damaged map whose extents overlap: each sector is still tested once.
TEST_F(LiveMftFirst, OverlappingExtentsOfADamagedMapAreScannedOnce) {
  putMftRecord(runList({{8, 8}, {8, 1}, {8, -1}}), 32);  // clusters 8-15, 9-16, 8-15
  putStoreWithStaleCopy();
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "\n\n\\store.bin\n\\report.txt\n");
}

// A damaged run list that claims the MFT's clusters as a file's content:
// the records there are not stepped over, whether the MFT's map is known or
// only the records a first pass indexed tell where the MFT lies.
TEST_F(LiveMftFirst, ARunOverTheMftHidesNoRecord) {
  for (bool mapKnown : {true, false}) {
    SCOPED_TRACE(mapKnown ? "with the map" : "without the map");
    if (mapKnown) {
      putMftRecord(runList({{8, 8}}), 32);
    } else {
      volume.putRecord(0, Bytes(1024, 0));
    }
    RecordBuilder greedy(kFile);
    greedy.fileName(kRoot, u"greedy.bin").data(runList({{20, 1}}), 20 * 4096);
    volume.putRecord(16, greedy.finish());
    for (uint64_t record = 17; record < 20; ++record) {
      RecordBuilder behind(kFile);
      behind.fileName(kRoot, u"behind " + std::u16string(1, u'0' + record - 17)).data(text("b"));
      volume.putRecord(record, behind.finish());
    }
    ProcessResult result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, std::string(mapKnown ? "\n" : "") +
                              "\n\\greedy.bin (run overlaps the MFT)\n\\behind 0\n\\behind 1\n"
                              "\\behind 2\n");
    EXPECT_EQ(content("behind 2"), "b");
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
  }
}

}  // namespace
