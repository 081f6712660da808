// Recovery with --deleted on crafted volumes, through the built binary:
// where each record not in use lands (its parents by number and sequence,
// [lost] where the record at a parent's number is another file's, a chain
// that loops), what of its content is copied, and that the live tree's
// lines come first and unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "ntfs/mft_record.h"
#include "tests/support/crafted_volume.h"

namespace {

using namespace crafted;

// Builds small NTFS volumes record by record, runs the program on them with --deleted, and
// compares its output lines, the tree it writes and the bytes of files and streams. Tests put
// their records and clusters first and run afterwards, since the run reads the volume as it then
// stands. Expected output has two parts: the live pass, with a blank line for a record not in use,
// then a line for each deleted entry placed. Clusters shared on purpose between live and deleted
// files show that live bytes don't reach a deleted file.
constexpr uint16_t kDeletedFile = 0;
constexpr uint16_t kDeletedDirectory = kRecordIsDirectory;

// A parent reference with its sequence number.
uint64_t reference(uint64_t record, uint16_t sequence) {
  // The record number fills the low 48 bits and the sequence the top 16: record 16 with sequence 1
  // is 0x0001000000000010. The cast comes before the shift because a uint16_t would be promoted to
  // an int, too narrow to shift by 48. A bare record number, such as kRoot alone, carries sequence
  // 0.
  return record | static_cast<uint64_t>(sequence) << 48;
}

class CraftedDeleted : public CraftedVolumeTest {
 protected:
  void putRecord(uint64_t number, uint16_t flags, uint16_t sequence, uint64_t parent,
                 const std::u16string& name, const std::string& content = "") {
    RecordBuilder record(flags);
    record.sequence(sequence).fileName(parent, name);
    // Directories get no data attribute and their content argument is ignored; a file gets one
    // even when its content is empty.
    if ((flags & kRecordIsDirectory) == 0) {
      record.data(textBytes(content));
    }
    put(number, record);
  }

  ProcessResult runDeleted() const {
    std::vector<std::string> arguments = volume.arguments(out, totalSectors);
    arguments.insert(arguments.begin(), "--deleted");
    return runTazzle(arguments, {volume.path()});
  }
};

std::string deletedLines(const std::vector<std::string>& lines) {
  std::string log;
  for (const std::string& line : lines) {
    log += line + "\n";
  }
  return log;
}

TEST_F(CraftedDeleted, ParentsByNumberAndSequenceLiveDeletedOrLost) {
  putRecord(16, kDirectory, 1, kRoot, u"live");
  putRecord(17, kDeletedFile, 2, reference(16, 1), u"a.txt", "a");
  // Record 16 is in use with the same sequence, 1, so the file goes under the live directory's
  // path inside [deleted].
  putRecord(18, kDeletedDirectory, 2, kRoot, u"gone");  // freed: its number raised
  // Its sequence is now 2 while record 19 refers to it with 1; one ahead on a freed directory
  // still counts as the same directory.
  putRecord(19, kDeletedFile, 2, reference(18, 1), u"b.txt", "b");
  putRecord(20, kDirectory, 2, kRoot, u"reborn");  // a new directory took record 20
  putRecord(21, kDeletedFile, 2, reference(20, 1), u"c.txt", "c");
  // Its record lacks the directory flag, so d.txt, which names it as parent, goes to [lost].
  putRecord(22, kDeletedFile, 2, kRoot, u"was a file", "w");
  putRecord(23, kDeletedFile, 2, reference(22, 1), u"d.txt", "d");
  putRecord(24, kDeletedFile, 2, reference(kRoot, 5), u"e.txt", "e");
  // Records 25 and 26 name each other as parent. Placing 25 climbs to 26 and is led back to 25, so
  // the chain is cut there: 26 goes under [lost] and 25 beneath it.
  putRecord(25, kDeletedDirectory, 2, reference(26, 1), u"loop a");
  putRecord(26, kDeletedDirectory, 2, reference(25, 1), u"loop b");
  putRecord(27, kDeletedFile, 2, reference(28, 1), u"nameless parent.txt", "n");
  // A freed directory without a file name can't form a path, so its child goes to [lost] and the
  // record itself gets no line in the deleted part.
  RecordBuilder nameless(kDeletedDirectory);
  nameless.sequence(2);
  put(28, nameless);
  putRecord(29, kFile, 1, kRoot, u"live.txt", "l");
  // Its own parent is lost, as record 20 is in use with sequence 2 and not 1. Record 31 still
  // finds it, 3 being one ahead of 2, so f.txt keeps its directory inside [lost].
  putRecord(30, kDeletedDirectory, 3, reference(20, 1), u"freed twice");
  putRecord(31, kDeletedFile, 2, reference(30, 2), u"f.txt", "f");

  std::string plainOut = work.file("plain");
  mkdir(plainOut.c_str(), 0755);
  // The same volume without --deleted, into a directory of its own, gives the live lines that the
  // second run must repeat before its deleted ones.
  ProcessResult plain = runTazzle(volume.arguments(plainOut, totalSectors), {volume.path()});
  ProcessResult result = runDeleted();
  EXPECT_EQ(result.exitCode, 0);
  // One entry for each of records 16 to 31, empty where the record is not in use.
  std::string live = recordLines(
      {"\\live", "", "", "", "\\reborn", "", "", "", "", "", "", "", "", "\\live.txt", "", ""});
  EXPECT_EQ(plain.out, live);
  EXPECT_EQ(result.out, live + deletedLines({
                                   "[deleted]\\live\\a.txt",
                                   "[deleted]\\gone",
                                   "[deleted]\\gone\\b.txt",
                                   "[deleted]\\[lost]\\c.txt",
                                   "[deleted]\\was a file",
                                   "[deleted]\\[lost]\\d.txt",
                                   "[deleted]\\e.txt",
                                   "[deleted]\\[lost]\\loop b\\loop a",
                                   // placed once, by the first record of the loop
                                   "[deleted]\\[lost]\\loop b",
                                   "[deleted]\\[lost]\\nameless parent.txt",
                                   "[deleted]\\[lost]\\freed twice",
                                   "[deleted]\\[lost]\\freed twice\\f.txt",
                               }));
  EXPECT_EQ(content("[deleted]/gone/b.txt"), "b");
  EXPECT_EQ(content("[deleted]/[lost]/c.txt"), "c");
  EXPECT_EQ(content("live.txt"), "l");
  // The live directory appears twice: its own copy stays empty, and a.txt lies in a second one
  // made under [deleted].
  EXPECT_EQ(listTree(out),
            (std::vector<std::string>{
                "[deleted]/", "[deleted]/[lost]/", "[deleted]/[lost]/c.txt",
                "[deleted]/[lost]/d.txt", "[deleted]/[lost]/freed twice/",
                "[deleted]/[lost]/freed twice/f.txt", "[deleted]/[lost]/loop b/",
                "[deleted]/[lost]/loop b/loop a/", "[deleted]/[lost]/nameless parent.txt",
                "[deleted]/e.txt", "[deleted]/gone/", "[deleted]/gone/b.txt", "[deleted]/live/",
                "[deleted]/live/a.txt", "[deleted]/was a file", "live.txt", "live/", "reborn/"}));
}

TEST_F(CraftedDeleted, TheRootIsTheRootWithoutItsRecord) {
  // Zeroes the root's record, so a path can end at the root only by its record number.
  volume.putRecord(kRoot, Bytes(1024, 0));
  putRecord(16, kDeletedDirectory, 2, kRoot, u"g");
  putRecord(17, kDeletedFile, 2, reference(16, 1), u"h.txt", "h");
  putRecord(18, kDeletedFile, 2, kRoot, u"i.txt", "i");
  ProcessResult result = runDeleted();
  EXPECT_EQ(result.exitCode, 0);
  // Three blank lines for records 16 to 18; the zeroed root record adds none.
  EXPECT_EQ(result.out, std::string("\n\n\n") + deletedLines({"[deleted]\\g", "[deleted]\\g\\h.txt",
                                                              "[deleted]\\i.txt"}));
  EXPECT_EQ(content("[deleted]/g/h.txt"), "h");
}

TEST_F(CraftedDeleted, ContentOnlyWhereNoLiveFileHoldsItAndNoRangeSkipped) {
  Bytes liveContent = patternBytes(2 * kClusterBytes, 1);
  Bytes old = patternBytes(3 * kClusterBytes, 2);
  volume.putCluster(99, old);  // clusters 100 and 101 then the live file's
  volume.putCluster(100, liveContent);
  Bytes freeContent = patternBytes(2 * kClusterBytes, 3);
  volume.putCluster(200, freeContent);
  RecordBuilder liveFile(kFile);
  liveFile.fileName(kRoot, u"live.bin").data(runList({{2, 100}}), 2 * kClusterBytes);
  put(16, liveFile);
  RecordBuilder reused(kDeletedFile);
  reused.sequence(2).fileName(kRoot, u"reused.bin").data(runList({{3, 99}}), 3 * kClusterBytes);
  put(17, reused);
  RecordBuilder kept(kDeletedFile);
  // Five bytes short of two clusters, so the copy must stop at the file's size and not at the
  // cluster's end.
  kept.sequence(2).fileName(kRoot, u"kept.bin").data(runList({{2, 200}}), 2 * kClusterBytes - 5);
  put(18, kept);
  // Its one cluster holds record 20: were its run recorded as copied, the
  // pass would step over that record. Being the MFT's, the cluster is not
  // copied either.
  uint64_t recordCluster = (volume.recordSector(20) - kFirstSector) / kClusterSectors;
  // The MFT starts at cluster 8 with four records to a cluster, so record 20 opens cluster 13, the
  // one this run claims.
  RecordBuilder overRecords(kDeletedFile);
  overRecords.sequence(2)
      .fileName(kRoot, u"over records.bin")
      .data(runList({{1, static_cast<int64_t>(recordCluster)}}), kClusterBytes);
  put(19, overRecords);
  putRecord(20, kDeletedFile, 2, kRoot, u"after.txt", "after");
  // Its content lies in the record itself, so there are no clusters to check.
  putRecord(21, kDeletedFile, 2, kRoot, u"resident.txt", "always written");

  ProcessResult result = runDeleted();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            recordLines({"\\live.bin", "", "", "", "", ""}) +
                deletedLines({"[deleted]\\reused.bin (clusters reused)", "[deleted]\\kept.bin",
                              "[deleted]\\over records.bin (clusters reused)",
                              "[deleted]\\after.txt", "[deleted]\\resident.txt"}));
  // Only cluster 99 is still the deleted file's. The two reused clusters read as zeros, and the
  // file keeps its full length of three clusters.
  Bytes expected(old.begin(), old.begin() + kClusterBytes);
  expected.resize(3 * kClusterBytes, 0);
  EXPECT_EQ(readFileBytes(out + "/[deleted]/reused.bin"), expected)
      << "the live file's clusters are a hole, never its bytes";
  EXPECT_EQ(readFileBytes(out + "/[deleted]/kept.bin"),
            Bytes(freeContent.begin(), freeContent.end() - 5));
  EXPECT_EQ(content("[deleted]/after.txt"), "after");
  EXPECT_EQ(readFileBytes(out + "/[deleted]/over records.bin"), Bytes(kClusterBytes, 0));
  EXPECT_EQ(content("[deleted]/resident.txt"), "always written");
  EXPECT_EQ(readFileBytes(out + "/live.bin"), liveContent);
}

// The value of user.DosStream.STREAM:$DATA of `path` (the bytes and one
// NUL); `found` false when it has none.
Bytes streamAttribute(const std::string& path, const std::string& stream, bool& found) {
  std::string name = "user.DosStream." + stream + ":$DATA";
  // Must hold the longest value read, 2001 bytes here; getxattr fails on a longer one, which would
  // then look like a missing stream.
  Bytes value(8192);
  ssize_t length = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
  // A length of 0 is a stream that exists but is empty; a negative one is any failure, a missing
  // attribute included.
  found = length >= 0;
  value.resize(found ? static_cast<size_t>(length) : 0);
  return value;
}

TEST_F(CraftedDeleted, ADeletedEntrysStreamsAreCheckedLikeItsContent) {
  Bytes old = patternBytes(kClusterBytes, 4);
  volume.putCluster(99, old);
  volume.putCluster(100, patternBytes(kClusterBytes, 5));
  RecordBuilder liveFile(kFile);
  liveFile.fileName(kRoot, u"live.bin").data(runList({{1, 100}}), kClusterBytes);
  put(16, liveFile);
  RecordBuilder gone(kDeletedFile);
  gone.sequence(2).fileName(kRoot, u"gone.txt").data(textBytes("g"));
  gone.nonResident(0x80, runList({{1, 99}}), 1000, u"free");
  // Lies in cluster 100, which live.bin holds, while the stream before it lies in the free cluster
  // 99.
  gone.nonResident(0x80, runList({{1, 100}}), 2000, u"taken");
  put(17, gone);
  // A live directory with a stream of its own, the parent of a deleted file:
  // under [deleted] it is made again without the stream.
  RecordBuilder directory(kDirectory);
  directory.fileName(kRoot, u"dir").resident(0x80, textBytes("d"), u"note");
  put(18, directory);
  putRecord(19, kDeletedFile, 2, reference(18, 1), u"inside.txt", "i");

  ProcessResult result = runDeleted();
  EXPECT_EQ(result.exitCode, 0) << result.out;
  // The main content of gone.txt is resident, so the mark on its line can come only from a named
  // stream.
  EXPECT_EQ(result.out, recordLines({"\\live.bin", "", "\\dir", ""}) +
                            deletedLines({"[deleted]\\gone.txt (clusters reused)",
                                          "[deleted]\\dir\\inside.txt"}));
  bool found = false;
  Bytes free = streamAttribute(out + "/[deleted]/gone.txt", "free", found);
  EXPECT_TRUE(found);
  // 1000 bytes of the free cluster and the closing NUL, 1001 in all.
  Bytes expected(old.begin(), old.begin() + 1000);
  expected.push_back(0);
  EXPECT_EQ(free, expected);
  Bytes taken = streamAttribute(out + "/[deleted]/gone.txt", "taken", found);
  EXPECT_TRUE(found);
  // 2000 zeros for the hole and the closing NUL: the stream is still written at its full size.
  EXPECT_EQ(taken, Bytes(2001, 0)) << "the live file's cluster is a hole, never its bytes";
  // Shows that the stream is written on the live directory, without which its absence from the
  // copy below would prove nothing.
  streamAttribute(out + "/dir", "note", found);
  EXPECT_TRUE(found);
  streamAttribute(out + "/[deleted]/dir", "note", found);
  EXPECT_FALSE(found);
}

}  // namespace
