// Record recovery end to end on crafted volumes: names, the parent chain,
// collisions, content, times and attribute bits, each case with the few
// records that show it, run through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/crafted_volume.h"

namespace {

using namespace crafted;

constexpr uint64_t kTotalSectors = 4096;

Bytes text(const std::string& content) { return textBytes(content); }
Bytes pattern(size_t size, uint8_t seed) { return patternBytes(size, seed); }
std::string lines(const std::vector<std::string>& records) { return recordLines(records); }

class RecordRecovery : public CraftedVolumeTest {};

TEST_F(RecordRecovery, RecreatesTreeWithContentAndLogsEachRecord) {
  putDirectory(16, kRoot, u"docs");
  putDirectory(17, 16, u"deep");
  putFile(18, 17, u"notes.txt", "hello");
  putFile(19, kRoot, u"top.txt", "");
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, lines({"\\docs", "\\docs\\deep", "\\docs\\deep\\notes.txt", "\\top.txt"}));
  EXPECT_EQ(listTree(out),
            (std::vector<std::string>{"docs/", "docs/deep/", "docs/deep/notes.txt", "top.txt"}));
  EXPECT_EQ(content("docs/deep/notes.txt"), "hello");
  EXPECT_EQ(content("top.txt"), "");
}

TEST_F(RecordRecovery, PassesOverRecordsThatNameNothingNew) {
  RecordBuilder unused(0);
  unused.fileName(kRoot, u"deleted.txt").data(text("x"));
  put(16, unused);
  RecordBuilder nameless(kFile);
  nameless.data(text("x"));
  put(17, nameless);
  putFile(18, kRoot, u"$MFT", "a user's file of the MFT's name is ordinary");
  putFile(19, kRoot, u"$mft", "lower case is an ordinary name");
  putFile(20, 20, u"own-parent", "x");
  RecordBuilder empty(kFile);
  empty.fileName(kRoot, u"").data(text("x"));
  put(21, empty);
  putFile(22, kRoot, u"$Extend-like", "names with $ are kept");
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, lines({"", "", "\\$MFT", "\\$mft", "", "", "\\$Extend-like"}));
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"$Extend-like", "$MFT", "$mft"}));
}

TEST_F(RecordRecovery, ChoosesTheLongNameWithItsParent) {
  putDirectory(16, kRoot, u"a");
  putDirectory(17, kRoot, u"b");
  RecordBuilder dosThenWin32(kFile);
  dosThenWin32.fileName(kRoot, u"LONGNA~1.TXT", 2)
      .fileName(16, u"long name.txt", 1)
      .data(text("1"));
  put(18, dosThenWin32);
  RecordBuilder win32ThenDos(kFile);
  win32ThenDos.fileName(17, u"second long.txt", 1)
      .fileName(kRoot, u"SECOND~1.TXT", 2)
      .data(text("2"));
  put(19, win32ThenDos);
  RecordBuilder posixThenDos(kFile);
  posixThenDos.fileName(kRoot, u"posix", 0).fileName(kRoot, u"DOSNAME", 2).data(text("3"));
  put(20, posixThenDos);
  RecordBuilder twoDos(kFile);
  twoDos.fileName(kRoot, u"FIRST", 2).fileName(kRoot, u"SECOND", 2).data(text("4"));
  put(21, twoDos);
  RecordBuilder zeroInside(kFile);
  zeroInside.fileName(kRoot, std::u16string(u"cut\0here", 8)).data(text("5"));
  put(22, zeroInside);
  ProcessResult result = run();
  // A POSIX name is a name of its own, whatever name was chosen; a DOS name
  // beside the chosen one is an alias.
  EXPECT_EQ(result.out, lines({"\\a", "\\b", "\\a\\long name.txt", "\\b\\second long.txt",
                               "\\DOSNAME", "\\posix", "\\FIRST", "\\cut"}));
  EXPECT_EQ(content("a/long name.txt"), "1");
  EXPECT_EQ(content("b/second long.txt"), "2");
}

// A file of several names (hard links) comes back under each, as links of
// one file: each name's parent chain placed like any record's, a parent not
// yet seen made first, a name taken in the output given its suffix; its DOS
// alias and a repeated name are no names of their own.
TEST_F(RecordRecovery, EveryNameOfAHardLinkedFileComesBack) {
  putDirectory(16, kRoot, u"a");
  putDirectory(17, kRoot, u"b");
  putFile(18, 17, u"other name", "in the way");
  RecordBuilder linked(kFile);
  linked.fileName(16, u"Long name.txt", 1)
      .fileName(16, u"LONGNA~1.TXT", 2)
      .fileName(17, u"other name", 0)
      .fileName(17, u"other name", 0)
      .fileName(21, u"third", 0)
      .fileName(20, u"of itself", 0)
      .data(text("one file"));
  put(20, linked);
  putDirectory(21, 16, u"c later");
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            lines({"\\a", "\\b", "\\b\\other name",
                   "\\a\\Long name.txt\n\\b\\other name.0\n\\a\\c later\\third", "\\a\\c later"}));
  EXPECT_EQ(listTree(out),
            (std::vector<std::string>{"a/", "a/Long name.txt", "a/c later/", "a/c later/third",
                                      "b/", "b/other name", "b/other name.0"}));
  EXPECT_EQ(content("b/other name"), "in the way");
  struct stat first {};
  ASSERT_EQ(lstat((out + "/a/Long name.txt").c_str(), &first), 0);
  EXPECT_EQ(first.st_nlink, 3u);
  for (const char* path : {"b/other name.0", "a/c later/third"}) {
    struct stat other {};
    ASSERT_EQ(lstat((out + "/" + path).c_str(), &other), 0) << path;
    EXPECT_EQ(other.st_ino, first.st_ino) << path << " is no link of the file";
  }
  EXPECT_EQ(content("a/c later/third"), "one file");
}

TEST_F(RecordRecovery, CollisionsGetNumberedSuffixes) {
  putFile(16, kRoot, u"notes.txt", "first");
  putFile(17, kRoot, u"notes.txt", "second");
  putFile(18, kRoot, u"notes.txt", "third");
  ProcessResult result = run();
  EXPECT_EQ(result.out, lines({"\\notes.txt", "\\notes.txt.0", "\\notes.txt.1"}));
  EXPECT_EQ(content("notes.txt"), "first");
  EXPECT_EQ(content("notes.txt.0"), "second");
  EXPECT_EQ(content("notes.txt.1"), "third");
  EXPECT_EQ(result.exitCode, 0);
}

// A taken name too long for its suffix loses units at its end so that the
// suffix fits, rather than stopping the whole run.
TEST_F(RecordRecovery, LongTakenNamesAreShortenedForTheirSuffix) {
  std::u16string name255(255, u'x');
  std::u16string name254(254, u'n');
  putFile(16, kRoot, name255, "a");
  putFile(17, kRoot, name255, "b");
  putFile(18, kRoot, name254, "c");
  putFile(19, kRoot, name254, "d");
  putFile(20, kRoot, u"after.txt", "e");
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, lines({"\\" + std::string(255, 'x'), "\\" + std::string(253, 'x') + ".0",
                               "\\" + std::string(254, 'n'), "\\" + std::string(253, 'n') + ".0",
                               "\\after.txt"}));
  EXPECT_EQ(content(std::string(253, 'x') + ".0"), "b");
}

// Names longer than the 255 bytes a POSIX name holds are cut to fit, whole
// characters only.
TEST_F(RecordRecovery, NamesTooLongForTheOutputFileSystemAreCutToFit) {
  std::u16string wide(100, u'\u00E9');    // 100 units, 200 bytes of UTF-8
  wide += std::u16string(60, u'\u4E2D');  // 60 units, 180 bytes
  putFile(16, kRoot, wide, "x");
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "\xC3\xA9";
  for (int i = 0; i < 18; ++i) expected += "\xE4\xB8\xAD";  // 200 + 54 bytes
  EXPECT_EQ(result.out, lines({"\\" + expected}));
  EXPECT_EQ(content(expected), "x");
}

TEST_F(RecordRecovery, ChainBreaksAtADeletedAncestor) {
  putDirectory(16, kRoot, u"kept");
  RecordBuilder deleted(2);  // a directory record no longer in use
  deleted.fileName(16, u"gone");
  put(17, deleted);
  putDirectory(18, 17, u"below");
  putFile(19, 18, u"file.txt", "x");
  putFile(20, 17, u"orphan.txt", "y");
  ProcessResult result = run();
  EXPECT_EQ(result.out, lines({"\\kept", "", "\\below", "\\below\\file.txt", "\\orphan.txt"}));
  EXPECT_EQ(listTree(out),
            (std::vector<std::string>{"below/", "below/file.txt", "kept/", "orphan.txt"}));
}

// A parent record that is no directory (reused by a file) cuts the chain:
// its children land in the root, and the file is written once, by its own
// record, however many children name it.
TEST_F(RecordRecovery, ParentThatIsAFileIsWrittenOnceAndCutsTheChain) {
  putFile(16, kRoot, u"parent", "content");
  putFile(17, 16, u"child", "c");
  putFile(18, 16, u"other", "o");
  ProcessResult result = run();
  EXPECT_EQ(result.out, lines({"\\parent", "\\child", "\\other"}));
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"child", "other", "parent"}));
  EXPECT_EQ(content("parent"), "content");
}

// Whatever takes a directory's name (a file, or a link) makes the
// directory take the next suffix; the children go into it, and so does a
// second record of the same directory name.
TEST_F(RecordRecovery, DirectoryNameTakenByAFileTakesTheNextSuffix) {
  putFile(16, kRoot, u"place", "a file");
  putDirectory(17, kRoot, u"place");
  putFile(18, 17, u"inside", "x");
  putDirectory(19, kRoot, u"place");
  putFile(20, 19, u"also", "y");
  putFile(21, kRoot, u"place", "second file");
  ProcessResult result = run();
  EXPECT_EQ(result.out, lines({"\\place", "\\place.0", "\\place.0\\inside", "\\place.0",
                               "\\place.0\\also", "\\place.1"}));
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"place", "place.0/", "place.0/also",
                                                     "place.0/inside", "place.1"}));
  EXPECT_EQ(content("place.1"), "second file");
}

TEST_F(RecordRecovery, LoopingParentChainEndsInsideTheOutputTree) {
  putDirectory(16, 18, u"a");
  putDirectory(17, 16, u"b");
  putDirectory(18, 17, u"c");
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  // The first record's chain is cut where it would meet itself again; the
  // directories it placed stay where they are for the later records.
  EXPECT_EQ(result.out, lines({"\\b\\c\\a", "\\b", "\\b\\c"}));
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"b/", "b/c/", "b/c/a/"}));
  for (const std::string& entry : listTree(out)) {
    EXPECT_EQ(entry.find(".."), std::string::npos) << entry;
  }
}

TEST_F(RecordRecovery, HostileNamesStayInsideTheOutputDirectory) {
  putDirectory(16, kRoot, u"..");
  putFile(17, 16, u"escape", "x");
  putFile(18, kRoot, u"a/b", "y");
  putFile(19, kRoot, u"_..", "z");
  putFile(20, kRoot, u"\xD800lone", "w");  // an unpaired surrogate
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            lines({"\\_..", "\\_..\\escape", "\\a_b", "\\_...0", "\\\xEF\xBF\xBDlone"}));
  EXPECT_EQ(listTree(out),
            (std::vector<std::string>{"_...0", "_../", "_../escape", "a_b", "\xEF\xBF\xBDlone"}));
}

TEST_F(RecordRecovery, TimesAndBitsComeFromStandardInformation) {
  Stamps info{130000000000000000ull, 131000000000000000ull, 132000000000000000ull,
              133000000000000001ull};
  Stamps stale{120000000000000000ull, 121000000000000000ull, 122000000000000000ull,
               123000000000000000ull};
  RecordBuilder file(kFile);
  file.standardInformation(info, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | 0x800)
      .fileName(kRoot, u"stamped", 1, stale, FILE_ATTRIBUTE_SYSTEM)
      .data(text("x"));
  put(16, file);
  RecordBuilder fallback(kFile);
  fallback.fileName(kRoot, u"name-times", 1, stale, FILE_ATTRIBUTE_ARCHIVE).data(text("y"));
  put(17, fallback);
  ProcessResult result = run();
  ASSERT_EQ(result.exitCode, 0);

  struct stat stamped;
  ASSERT_EQ(stat((out + "/stamped").c_str(), &stamped), 0);
  auto toUnix = [](uint64_t ticks, const struct timespec& time) {
    return (ticks / 10000000 - 11644473600ull) == static_cast<uint64_t>(time.tv_sec) &&
           (ticks % 10000000) * 100 == static_cast<uint64_t>(time.tv_nsec);
  };
  EXPECT_TRUE(toUnix(info.modification, stamped.st_mtim));
  EXPECT_TRUE(toUnix(info.access, stamped.st_atim));
  EXPECT_EQ(stamped.st_mode & 0222, 0u);  // read-only
  char bits[32] = {};
  ASSERT_GT(getxattr((out + "/stamped").c_str(), "user.DOSATTRIB", bits, sizeof bits - 1), 0);
  EXPECT_STREQ(bits, "0x3");

  struct stat named;
  ASSERT_EQ(stat((out + "/name-times").c_str(), &named), 0);
  EXPECT_TRUE(toUnix(stale.modification, named.st_mtim));  // 0x10 of the name
  EXPECT_TRUE(toUnix(stale.access, named.st_atim));
  EXPECT_NE(named.st_mode & 0200, 0u);
  char archive[32] = {};
  ASSERT_GT(getxattr((out + "/name-times").c_str(), "user.DOSATTRIB", archive, sizeof archive - 1),
            0);
  EXPECT_STREQ(archive, "0x20");
}

// A $STANDARD_INFORMATION is resident; a damaged record may mark it
// otherwise. Its header bytes then say nothing of a value, even where, read
// as a resident header, they would place one inside the attribute: here a
// decoy of other times and the read-only bit. The name's times and bits
// stand.
TEST_F(RecordRecovery, NonResidentStandardInformationIsPassedOver) {
  Stamps decoy{110000000000000000ull, 111000000000000000ull, 112000000000000000ull,
               113000000000000000ull};
  Stamps named{120000000000000000ull, 121000000000000000ull, 122000000000000000ull,
               123000000000000000ull};
  Bytes value(0x30, 0);
  putLe64(value, 0x00, decoy.creation);
  putLe64(value, 0x08, decoy.modification);
  putLe64(value, 0x10, decoy.mftChange);
  putLe64(value, 0x18, decoy.access);
  putLe32(value, 0x20, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  RecordBuilder file(kFile);
  // The value lies where the run list would begin, at 0x40.
  uint32_t info = file.nonResident(0x10, value, 0);
  putLe32(file.bytes(), info + 0x10, static_cast<uint32_t>(value.size()));
  putLe16(file.bytes(), info + 0x14, 0x40);
  file.fileName(kRoot, u"name-times", 1, named, FILE_ATTRIBUTE_ARCHIVE).data(text("z"));
  put(16, file);
  ProcessResult result = run();
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, lines({"\\name-times"}));

  struct stat stamped;
  ASSERT_EQ(stat((out + "/name-times").c_str(), &stamped), 0);
  EXPECT_EQ(static_cast<uint64_t>(stamped.st_mtim.tv_sec),
            named.modification / 10000000 - 11644473600ull);
  EXPECT_EQ(static_cast<uint64_t>(stamped.st_atim.tv_sec),
            named.access / 10000000 - 11644473600ull);
  EXPECT_NE(stamped.st_mode & 0200, 0u);  // not read-only
  char bits[32] = {};
  ASSERT_GT(getxattr((out + "/name-times").c_str(), "user.DOSATTRIB", bits, sizeof bits - 1), 0);
  EXPECT_STREQ(bits, "0x20");
}

TEST_F(RecordRecovery, NewDirectoryGetsItsBitsAndAnExistingOneIsLeftAlone) {
  RecordBuilder hidden(kDirectory);
  hidden.standardInformation({}, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY)
      .fileName(kRoot, u"hidden");
  put(16, hidden);
  putFile(17, 16, u"child", "x");  // a read-only directory stays writable
  RecordBuilder existing(kDirectory);
  existing.standardInformation({}, FILE_ATTRIBUTE_SYSTEM).fileName(kRoot, u"existing");
  put(18, existing);
  mkdir((out + "/existing").c_str(), 0755);
  ProcessResult result = run();
  EXPECT_EQ(result.out, lines({"\\hidden", "\\hidden\\child", "\\existing"}));
  char bits[32] = {};
  ASSERT_GT(getxattr((out + "/hidden").c_str(), "user.DOSATTRIB", bits, sizeof bits - 1), 0);
  EXPECT_STREQ(bits, "0x3");
  EXPECT_LT(getxattr((out + "/existing").c_str(), "user.DOSATTRIB", bits, sizeof bits - 1), 0);
  EXPECT_EQ(content("hidden/child"), "x");
}

// ---- Content --------------------------------------------------------------

TEST_F(RecordRecovery, NonResidentRunsAreCopiedAndCutAtTheDataSize) {
  Bytes first = pattern(3 * kClusterBytes, 1);
  Bytes second = pattern(2 * kClusterBytes, 2);
  volume.putCluster(100, first);
  volume.putCluster(200, second);
  uint64_t size = 3 * kClusterBytes + kClusterBytes + 700;  // ends inside the second run
  RecordBuilder file(kFile);
  file.fileName(kRoot, u"two-runs").data(runList({{3, 100}, {2, 100}}), size);
  put(16, file);
  ProcessResult result = run();
  EXPECT_EQ(result.out, lines({"\\two-runs"}));
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.begin() + kClusterBytes + 700);
  EXPECT_EQ(readFileBytes(out + "/two-runs"), expected);
}

TEST_F(RecordRecovery, SparseRunsAreZerosBetweenTheData) {
  Bytes first = pattern(kClusterBytes, 3);
  Bytes last = pattern(kClusterBytes, 4);
  volume.putCluster(100, first);
  volume.putCluster(103, last);
  RecordBuilder file(kFile);
  file.fileName(kRoot, u"holes").data(runList({{1, 100}, {2, 0}, {1, 3}}), 4 * kClusterBytes);
  put(16, file);
  RecordBuilder endsInHole(kFile);
  endsInHole.fileName(kRoot, u"ends-in-hole").data(runList({{1, 100}, {2, 0}}), kClusterBytes + 10);
  put(17, endsInHole);
  ProcessResult result = run();
  EXPECT_EQ(result.out, lines({"\\holes", "\\ends-in-hole"}));
  Bytes expected = first;
  expected.resize(3 * kClusterBytes, 0);
  expected.insert(expected.end(), last.begin(), last.end());
  EXPECT_EQ(readFileBytes(out + "/holes"), expected);
  Bytes hole = first;
  hole.resize(kClusterBytes + 10, 0);
  EXPECT_EQ(readFileBytes(out + "/ends-in-hole"), hole);
}

TEST_F(RecordRecovery, ShortOrRefusedRunListsAreReportedAndKept) {
  volume.putCluster(100, pattern(kClusterBytes, 5));
  RecordBuilder shortList(kFile);
  shortList.standardInformation({0, 131000000000000000ull, 0, 0}, 0)
      .fileName(kRoot, u"short")
      .data(runList({{1, 100}}), 3 * kClusterBytes);
  put(16, shortList);
  RecordBuilder emptyList(kFile);
  emptyList.fileName(kRoot, u"no-runs").data(Bytes{0x00}, 100);
  put(17, emptyList);
  Bytes refused = runList({{1, 100}});
  refused.back() = 0x09;  // a length field of nine bytes
  RecordBuilder refusedList(kFile);
  refusedList.fileName(kRoot, u"refused").data(refused, 2 * kClusterBytes);
  put(18, refusedList);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            lines({"\\short (Entire file not written)", "\\no-runs (Entire file not written)",
                   "\\refused (Entire file not written)"}));
  EXPECT_EQ(readFileBytes(out + "/short").size(), kClusterBytes);
  EXPECT_EQ(readFileBytes(out + "/no-runs").size(), 0u);
  EXPECT_EQ(readFileBytes(out + "/refused").size(), kClusterBytes);
  struct stat info;
  ASSERT_EQ(stat((out + "/short").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec,
            static_cast<time_t>(131000000000000000ull / 10000000 - 11644473600ull));
}

TEST_F(RecordRecovery, RunPastTheDriveEndAbandonsTheFileAndTheRunGoesOn) {
  volume.putCluster(100, pattern(kClusterBytes, 6));
  RecordBuilder file(kFile);
  file.standardInformation({0, 131000000000000000ull, 0, 0}, FILE_ATTRIBUTE_READONLY)
      .fileName(kRoot, u"unreadable")
      .data(runList({{1, 100}, {1, 100000}}),
            2 * kClusterBytes);  // the second run lies past the disk
  put(16, file);
  putFile(17, kRoot, u"after", "still here");
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, lines({"\\unreadable (The drive cannot find the sector requested: sector " +
                                   std::to_string(kFirstSector + 100100 * kClusterSectors) + ")",
                               "\\after"}));
  EXPECT_EQ(readFileBytes(out + "/unreadable"), pattern(kClusterBytes, 6));
  struct stat info;
  ASSERT_EQ(stat((out + "/unreadable").c_str(), &info), 0);
  EXPECT_NE(info.st_mode & 0200, 0u);  // no attribute bits for an abandoned file
  EXPECT_NE(info.st_mtim.tv_sec,
            static_cast<time_t>(131000000000000000ull / 10000000 - 11644473600ull));
}

TEST_F(RecordRecovery, MissingOrDamagedDataAbandonsOnlyThatFile) {
  RecordBuilder noData(kFile);
  noData.fileName(kRoot, u"no-data");
  put(16, noData);
  RecordBuilder pastTheBuffer(kFile);
  pastTheBuffer.fileName(kRoot, u"too-long");
  uint32_t at = pastTheBuffer.resident(0x80, text("abc"));
  pastTheBuffer.bytes()[at + 0x10] = 0xF0;  // a value length far past the buffer
  pastTheBuffer.bytes()[at + 0x11] = 0xFF;
  put(17, pastTheBuffer);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, lines({"\\no-data (Invalid NTFS data structure)",
                               "\\too-long (Invalid NTFS data structure)"}));
  EXPECT_EQ(readFileBytes(out + "/no-data").size(), 0u);
}

TEST_F(RecordRecovery, SizesBeyondFourGigabytesAreCutOverAllSixtyFourBits) {
  volume.putCluster(100, pattern(2 * kClusterBytes, 7));
  RecordBuilder file(kFile);
  // 2^32 + 100 bytes: a 32-bit remainder would cut the first piece to 100.
  file.fileName(kRoot, u"huge").data(runList({{2, 100}}), (uint64_t{1} << 32) + 100);
  put(16, file);
  ProcessResult result = run();
  EXPECT_EQ(result.out, lines({"\\huge (Entire file not written)"}));
  EXPECT_EQ(readFileBytes(out + "/huge"), pattern(2 * kClusterBytes, 7));
}

TEST_F(RecordRecovery, FileSectorsInsideRecoveredContentAreNotTakenForRecords) {
  // The content of record 16 sits in the MFT region right after it and is
  // full of sectors that begin with "FILE": a record copy the scan must
  // step over once the content has been copied.
  RecordBuilder inner(kFile);
  inner.fileName(kRoot, u"must-not-appear").data(text("copy"));
  Bytes payload = inner.finish();
  payload.resize(kClusterBytes, 0);
  uint64_t lcn = (kMftOffset + 2 * 24) / kClusterSectors;  // the cluster of records 24 to 27
  volume.putCluster(lcn, payload);
  RecordBuilder holder(kFile);
  holder.fileName(kRoot, u"holder").data(runList({{1, static_cast<int64_t>(lcn)}}), kClusterBytes);
  put(16, holder);
  ProcessResult result = run();
  EXPECT_EQ(result.out, lines({"\\holder"}));
  EXPECT_EQ(readFileBytes(out + "/holder"), payload);
}

}  // namespace

namespace {

// A full output disk stops the run with the system's reason; the files
// finished before it are complete.
TEST_F(RecordRecovery, FullOutputDiskStopsTheRun) {
  std::string small = work.file("small");
  mkdir(small.c_str(), 0755);
  ProcessResult mounted = runProgram({"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", small});
  ASSERT_EQ(mounted.exitCode, 0) << "the test mounts a small tmpfs and needs root: " << mounted.err;
  volume.putCluster(100, pattern(10 * kClusterBytes, 8));
  RecordBuilder first(kFile);
  first.fileName(kRoot, u"first").data(runList({{10, 100}}), 10 * kClusterBytes);
  put(16, first);
  RecordBuilder second(kFile);
  second.fileName(kRoot, u"second").data(runList({{10, 100}}), 10 * kClusterBytes);
  put(17, second);
  putFile(18, kRoot, u"third", "never reached");
  ProcessResult result = runTazzle(volume.arguments(small, kTotalSectors), {volume.path()});
  Bytes written = readFileBytes(small + "/first");
  runProgram({"umount", small});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, lines({"\\first", "\\second (No space left on device)",
                               "tazzle: No space left on device"}));
  EXPECT_EQ(written, pattern(10 * kClusterBytes, 8));
}

}  // namespace

namespace {

// Sparse runs become holes: the content reads back as zeros and the output
// disk does not hold them.
TEST_F(RecordRecovery, SparseRunsAreHolesInTheOutputFile) {
  volume.putCluster(100, pattern(kClusterBytes, 9));
  RecordBuilder file(kFile);
  uint64_t hole = 256 * 1024;  // clusters, 1 GiB
  file.fileName(kRoot, u"mostly-hole")
      .data(runList({{1, 100}, {hole, 0}, {1, 1}}), (hole + 2) * kClusterBytes);
  put(16, file);
  ProcessResult result = run();
  EXPECT_EQ(result.out, lines({"\\mostly-hole"}));
  struct stat info;
  ASSERT_EQ(stat((out + "/mostly-hole").c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), (hole + 2) * kClusterBytes);
  EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, uint64_t{1} << 20);
  FILE* in = fopen((out + "/mostly-hole").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  Bytes head(kClusterBytes + 4096);
  ASSERT_EQ(fread(head.data(), 1, head.size(), in), head.size());
  fclose(in);
  Bytes expected = pattern(kClusterBytes, 9);
  expected.resize(kClusterBytes + 4096, 0);
  EXPECT_EQ(head, expected);
}

// A size the output file system can't hold gives up that one file; the run
// goes on.
TEST_F(RecordRecovery, FileTooLargeForTheOutputIsAbandonedAlone) {
  RecordBuilder huge(kFile);
  uint64_t clusters = uint64_t{5} << 30;  // 20 TiB of holes
  huge.fileName(kRoot, u"too-large").data(runList({{clusters, 0}}), clusters * kClusterBytes);
  put(16, huge);
  putFile(17, kRoot, u"after", "still here");
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 2);  // a file given up
  EXPECT_EQ(result.out, lines({"\\too-large (File too large)", "\\after"}));
  EXPECT_EQ(content("after"), "still here");
}

// A run whose clusters go past the end of the disk: the clusters before the
// drive's end are in the file, and the line names the first missing sector.
TEST_F(RecordRecovery, RunPastTheDriveEndKeepsTheClustersBeforeIt) {
  uint64_t lastCluster = (kTotalSectors - kFirstSector) / kClusterSectors;  // past the image
  uint64_t start = lastCluster - 5;
  volume.putCluster(start, pattern(5 * kClusterBytes, 10));
  RecordBuilder file(kFile);
  file.fileName(kRoot, u"cut-short")
      .data(runList({{8, static_cast<int64_t>(start)}}), 8 * kClusterBytes);
  put(16, file);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, lines({"\\cut-short (The drive cannot find the sector requested: sector " +
                               std::to_string(kTotalSectors) + ")"}));
  // The last cluster begins in the image's last sector, which is kept.
  Bytes kept = pattern(5 * kClusterBytes, 10);
  kept.resize(kept.size() + 512, 0);
  EXPECT_EQ(readFileBytes(out + "/cut-short"), kept);
}

}  // namespace

namespace {

// An attribute list entry naming the attribute of `type` from `vcn` on in
// record `record`.
Bytes listEntry(uint32_t type, uint64_t vcn, uint64_t record) {
  Bytes entry(0x20, 0);
  putLe32(entry, 0x00, type);
  entry[0x04] = 0x20;
  entry[0x07] = 0x1A;
  putLe64(entry, 0x08, vcn);
  putLe(entry, 0x10, record, 6);
  entry[0x16] = 1;  // sequence number
  return entry;
}

// One extent of a split stream: the $DATA attribute for clusters [first,
// last] in an extension record of base record 16.
Bytes extentRecord(uint64_t first, uint64_t last, const Bytes& runs, uint64_t dataSize) {
  RecordBuilder extension(kFile);
  uint32_t at = extension.nonResident(0x80, runs, dataSize);
  putLe64(extension.bytes(), at + 0x10, first);
  putLe64(extension.bytes(), at + 0x18, last);
  extension.bytes()[0x20] = 16;  // the base record
  return extension.finish();
}

// A stream whose run list goes on in a second record, named by the base
// record's attribute list, comes back whole.
TEST_F(RecordRecovery, StreamSplitOverSeveralRecordsComesBackWhole) {
  Bytes first = pattern(3 * kClusterBytes, 11);
  Bytes second = pattern(2 * kClusterBytes, 12);
  volume.putCluster(100, first);
  volume.putCluster(300, second);
  uint64_t size = 5 * kClusterBytes - 123;
  for (uint64_t secondVcn : {3, 4}) {  // joining on, and with a gap
    Bytes list;
    for (const Bytes& entry :
         {listEntry(0x30, 0, 16), listEntry(0x80, 0, 20), listEntry(0x80, secondVcn, 21)}) {
      list.insert(list.end(), entry.begin(), entry.end());
    }
    RecordBuilder base(kFile);
    base.resident(0x20, list);
    base.fileName(kRoot, secondVcn == 3 ? u"split.bin" : u"gap.bin");
    put(16, base);
    volume.putRecord(20, extentRecord(0, 2, runList({{3, 100}}), size));
    volume.putRecord(21, extentRecord(secondVcn, secondVcn + 1, runList({{2, 300}}), 0));
    ProcessResult result = run();
    EXPECT_EQ(result.exitCode, 0);
    if (secondVcn == 3) {
      EXPECT_EQ(result.out, lines({"\\split.bin", "", ""}));
      Bytes expected = first;
      expected.insert(expected.end(), second.begin(), second.end() - 123);
      EXPECT_EQ(readFileBytes(out + "/split.bin"), expected);
    } else {
      EXPECT_EQ(result.out, lines({"\\gap.bin (Entire file not written)", "", ""}));
      EXPECT_EQ(readFileBytes(out + "/gap.bin"), first);
    }
  }
}

}  // namespace

namespace {

// Attribute lists, resident or not: what a record overflowed into
// extension records comes back through its base record, and the extension
// records themselves are no files.
class ListedRecords : public CraftedVolumeTest {
 protected:
  static void put64At(Bytes& bytes, size_t offset, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
    }
  }

  // An attribute list entry for an attribute of `type` in record `holder`.
  static Bytes entry(uint32_t type, uint32_t holder) {
    Bytes bytes(0x20, 0);
    bytes[0] = static_cast<uint8_t>(type);
    bytes[4] = 0x20;
    bytes[7] = 0x1A;
    put64At(bytes, 0x10, holder | (uint64_t{1} << 48));
    return bytes;
  }

  static Bytes listOf(const std::vector<Bytes>& entries) {
    Bytes list;
    for (const Bytes& e : entries) {
      list.insert(list.end(), e.begin(), e.end());
    }
    return list;
  }

  // An extension record of `base`: its base reference at 0x20.
  static RecordBuilder extension(uint32_t number, uint32_t base, uint16_t flags = kFile) {
    RecordBuilder record(flags);
    record.number(number);
    put64At(record.bytes(), 0x20, base | (uint64_t{1} << 48));
    return record;
  }
};

TEST_F(ListedRecords, ANonResidentListLeadsToTheNameAndTheContent) {
  // Record 20's list lies in cluster 300; its name is in record 21, its
  // content in record 22.
  Bytes list = listOf({entry(0x10, 20), entry(0x30, 21), entry(0x80, 22)});
  RecordBuilder base(kFile);
  base.standardInformation({}, 0);
  base.nonResident(0x20, runList({{1, 300}}), list.size());
  put(20, base);
  list.resize(kClusterBytes, 0);
  volume.putCluster(300, list);
  RecordBuilder names = extension(21, 20);
  names.fileName(kRoot, u"listed.txt");
  put(21, names);
  Bytes content = pattern(5000, 7);
  content.resize(2 * kClusterBytes, 0);
  volume.putCluster(310, content);
  RecordBuilder data = extension(22, 20);
  data.data(runList({{2, 310}}), 5000);
  put(22, data);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, lines({"\\listed.txt", "", ""}));
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"listed.txt"}));
  Bytes back = readFileBytes(out + "/listed.txt");
  EXPECT_EQ(back, Bytes(content.begin(), content.begin() + 5000));
}

TEST_F(ListedRecords, NamesInSeveralRecordsAreChosenAmongAsOne) {
  // A DOS name in the base record, the long name in an extension record,
  // a directory whose only name lies in an extension record.
  RecordBuilder directory(kDirectory);
  directory.resident(0x20, listOf({entry(0x30, 17)}));
  put(16, directory);
  RecordBuilder directoryName = extension(17, 16, kDirectory);
  directoryName.fileName(kRoot, u"named elsewhere");
  put(17, directoryName);
  RecordBuilder file(kFile);
  file.resident(0x20, listOf({entry(0x30, 18), entry(0x30, 19), entry(0x30, 19)}));
  file.fileName(16, u"LONGNA~1.TXT", 2).data(text("both"));
  put(18, file);
  RecordBuilder longName = extension(19, 18);
  longName.fileName(16, u"long name.txt", 1);
  put(19, longName);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, lines({"\\named elsewhere", "", "\\named elsewhere\\long name.txt", ""}));
  EXPECT_EQ(content("named elsewhere/long name.txt"), "both");
}

TEST_F(ListedRecords, AnExtensionRecordOfAnotherBaseLendsNoName) {
  // Record 21 was reused for another file's attributes: its base reference
  // names record 30, not 20.
  RecordBuilder base(kFile);
  base.resident(0x20, listOf({entry(0x30, 21)}));
  base.fileName(kRoot, u"own name.txt").data(text("z"));
  put(20, base);
  RecordBuilder stranger = extension(21, 30);
  stranger.fileName(kRoot, u"stranger.txt", 1);
  put(21, stranger);
  ProcessResult result = run();
  EXPECT_EQ(result.out, lines({"\\own name.txt", ""}));
}

TEST_F(ListedRecords, RecordZeroIsKnownByItsNumberNotByItsName) {
  // A user's file named $MFT in a subdirectory is an ordinary file; a copy
  // of record 0 among the data (it says it is record 0) is the MFT's.
  putDirectory(16, kRoot, u"system names");
  putFile(17, 16, u"$MFT", "mine");
  RecordBuilder copy(kFile);
  copy.number(0).fileName(kRoot, u"$MFT", 3).data(runList({{8, 8}}), 32 * 1024);
  Bytes copyBytes = copy.finish();
  copyBytes.resize(kClusterBytes, 0);
  volume.putCluster(200, copyBytes);
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, lines({"\\system names", "\\system names\\$MFT", ""}));
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"system names/", "system names/$MFT"}));
  EXPECT_EQ(content("system names/$MFT"), "mine");
}

}  // namespace
