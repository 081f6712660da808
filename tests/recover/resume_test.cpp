// A run that goes on from a sector (--from) into the output of an earlier
// one: what is there with its size and time is passed over, under its name
// or the collision name it got, and only the rest is made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/crafted_volume.h"

namespace {

using namespace crafted;

constexpr uint64_t kStamp = 131000000000000000ull;

class Resume : public CraftedVolumeTest {
 protected:
  void putStamped(uint64_t record, const std::u16string& name, const std::string& content) const {
    RecordBuilder file(kFile);
    file.standardInformation({kStamp, kStamp, kStamp, kStamp}, 0)
        .fileName(kRoot, name)
        .data(textBytes(content));
    put(record, file);
  }

  // Two records of one name, a record without data, and one more file.
  void SetUp() override {
    CraftedVolumeTest::SetUp();
    putStamped(16, u"same.txt", "first");
    putStamped(17, u"same.txt", "second, longer");
    RecordBuilder noData(kFile);
    noData.fileName(kRoot, u"no data");
    put(18, noData);
    putStamped(19, u"after.txt", "after");
  }

  ProcessResult runFrom(uint64_t sector) const {
    std::vector<std::string> arguments = {"--from", std::to_string(sector)};
    for (const std::string& argument : volume.arguments(out, totalSectors)) {
      arguments.push_back(argument);
    }
    return runTazzle(arguments, {volume.path()});
  }
};

TEST_F(Resume, PassesOverWhatAnEarlierRunMade) {
  ProcessResult whole = run();
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  const std::vector<std::string> tree = {"after.txt", "no data", "same.txt", "same.txt.0"};
  ASSERT_EQ(listTree(out), tree);
  EXPECT_EQ(content("same.txt.0"), "second, longer");

  // Everything there already: the same log, nothing new.
  ProcessResult again = runFrom(kFirstSector);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, whole.out);
  EXPECT_EQ(listTree(out), tree);

  // As if the first run had been interrupted after its first record: the
  // second record's file takes its collision name, as in one whole run.
  ASSERT_EQ(unlink((out + "/same.txt.0").c_str()), 0);
  ASSERT_EQ(unlink((out + "/no data").c_str()), 0);
  ASSERT_EQ(unlink((out + "/after.txt").c_str()), 0);
  ProcessResult rest = runFrom(volume.recordSector(17));
  EXPECT_EQ(rest.exitCode, 0) << rest.err;
  EXPECT_EQ(rest.out, whole.out.substr(whole.out.find("\\same.txt.0")));
  EXPECT_EQ(listTree(out), tree);
  EXPECT_EQ(content("same.txt"), "first");
  EXPECT_EQ(content("same.txt.0"), "second, longer");
}

TEST_F(Resume, AFileThatDiffersIsNotTakenForTheRecords) {
  ASSERT_EQ(run().exitCode, 0);
  // A file of the name whose size or time is not the record's: a new name.
  writeFileBytes(out + "/after.txt", textBytes("other"));
  ProcessResult again = runFrom(kFirstSector);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("\\after.txt.0\n"), std::string::npos) << again.out;
  EXPECT_EQ(content("after.txt.0"), "after");
  EXPECT_EQ(content("after.txt"), "other");
}

TEST_F(Resume, NamesOfAHardLinkedFileMadeBeforeAreTakenAsTheyAre) {
  RecordBuilder linked(kFile);
  linked.standardInformation({kStamp, kStamp, kStamp, kStamp}, 0)
      .fileName(kRoot, u"one name", 0)
      .fileName(kRoot, u"other name", 0)
      .data(textBytes("linked"));
  put(20, linked);
  ProcessResult whole = run();
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  const std::vector<std::string> tree = {"after.txt",  "no data",  "one name",
                                         "other name", "same.txt", "same.txt.0"};
  ASSERT_EQ(listTree(out), tree);

  ProcessResult again = runFrom(kFirstSector);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, whole.out);
  EXPECT_EQ(listTree(out), tree);

  // A name the earlier run did not get to is made as a link of the file.
  ASSERT_EQ(unlink((out + "/one name").c_str()), 0);
  ProcessResult rest = runFrom(volume.recordSector(20));
  EXPECT_EQ(rest.exitCode, 0) << rest.err;
  EXPECT_EQ(rest.out, whole.out.substr(whole.out.find("\\other name")));
  EXPECT_EQ(listTree(out), tree);
  struct stat first {};
  struct stat second {};
  ASSERT_EQ(lstat((out + "/one name").c_str(), &first), 0);
  ASSERT_EQ(lstat((out + "/other name").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
}

}  // namespace
