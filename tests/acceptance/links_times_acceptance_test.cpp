// Links and directory times on a real ntfs-3g volume, both builds: ntfs-3g's
// Interix links, symbolic links and a junction as Windows stores them come
// back as symbolic links on Linux holding their targets, never followed;
// every directory gets the times of its record, to the 100 ns, nested ones
// and one whose entries come long after its own record among them, in a
// plain run and in one that goes on with --from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/crafted_volume.h"
#include "tests/support/expected_text.h"
#include "tests/support/fixtures.h"
#include "tests/support/link_volume.h"
#include "tests/wine/wine_prefix.h"

namespace {

int64_t nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Every directory's times as the volume holds them. Stated before anything
// reads the tree, so that no reading moves an access time.
void expectDirectoryTimes(const LinkVolume& volume, const std::string& out, bool access) {
  for (const SourceDirectory& directory : volume.directories) {
    SCOPED_TRACE(directory.path);
    struct stat info;
    ASSERT_EQ(lstat((out + "/" + directory.path).c_str(), &info), 0);
    ASSERT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(nanoseconds(info.st_mtim), directory.writeNs);
    if (access) {
      EXPECT_EQ(nanoseconds(info.st_atim), directory.accessNs);
    }
  }
}

std::string linkContent(const std::string& path) {
  char target[8192];
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length < 0 ? std::string("(no link)") : std::string(target, static_cast<size_t>(length));
}

class LinkVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = work_.file("volume.img");
    volume_ = makeLinkVolume(image_, work_.file("mnt"));
    ASSERT_FALSE(HasFailure());
    numbers_ = listedNumbers(image_);
    ASSERT_EQ(numbers_.size(), 4u);
  }

  TempDir work_;
  std::string image_;
  LinkVolume volume_;
  std::vector<std::string> numbers_;
};

TEST_F(LinkVolumeTest, LinuxBuildMakesLinksAndSetsEveryDirectorysTimes) {
  std::string out = work_.file("out");
  mkdir(out.c_str(), 0755);
  ProcessResult result =
      runTazzle({"0", numbers_[0], numbers_[1], numbers_[2], numbers_[3], out}, {image_});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  expectDirectoryTimes(volume_, out, true);
  for (const SourceLink& link : volume_.links) {
    SCOPED_TRACE(link.path);
    std::string path = out + "/" + link.path;
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(linkContent(path), link.target);
    std::string line = "\\" + link.path + " (" + link.kind + ")\n";
    for (char& c : line) {
      c = c == '/' ? '\\' : c;
    }
    EXPECT_NE(result.out.find(line), std::string::npos) << result.out;
  }
  // The link that leads out of the tree was made, not followed.
  EXPECT_EQ(readFileBytes(out + "/deep/a/file"), textBytes("file\n"));
  EXPECT_EQ(readFileBytes(out + "/" + volume_.placeholder), textBytes("placeholder\n"));
  EXPECT_EQ(readFileBytes(out + "/" + volume_.notLink), interixLookalike());
  EXPECT_NE(result.out.find("\\links\\cloud.txt (content not on this volume)\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find(".0"), std::string::npos) << result.out;
}

// A run that goes on from a sector places the directories again and makes
// entries in them: their times are set after that run's entries too.
TEST_F(LinkVolumeTest, ARunGoingOnWithFromLeavesTheDirectoryTimes) {
  std::string out = work_.file("out");
  mkdir(out.c_str(), 0755);
  ProcessResult first =
      runTazzle({"0", numbers_[0], numbers_[1], numbers_[2], numbers_[3], out}, {image_});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  // Files removed from "late" and "deep/a/b/c" since: the run that goes on
  // writes them again.
  ASSERT_EQ(unlink((out + "/late/entry39").c_str()), 0);
  ASSERT_EQ(unlink((out + "/deep/a/b/c/inner").c_str()), 0);
  ProcessResult again = runTazzle(
      {"--from", numbers_[0], "0", numbers_[0], numbers_[1], numbers_[2], numbers_[3], out},
      {image_});
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(readFileBytes(out + "/late/entry39"), textBytes("late/entry39\n"));
  EXPECT_EQ(readFileBytes(out + "/deep/a/b/c/inner"), textBytes("c\n"));
  // Made again only where they were missing: nothing beside with a suffix.
  EXPECT_EQ(again.out.find(".0"), std::string::npos) << again.out;
  expectDirectoryTimes(volume_, out, false);
}

// The Windows build under Wine. Wine keeps no reparse point on a Unix
// directory: every link comes back as a text file holding its target as
// stored, and its line says so. The directories get their times, as far
// as Wine sets them (to the 100 ns on ext4).
TEST_F(LinkVolumeTest, WindowsBuildWritesLinksAsTextAndSetsDirectoryTimes) {
  ASSERT_FALSE(tazzleExe().empty());
  std::string out = work_.file("out");
  mkdir(out.c_str(), 0755);
  WinePrefix prefix;
  ASSERT_FALSE(HasFailure()) << "no Wine prefix";
  prefix.mapDrive(0, image_);
  std::string windowsOut = "Z:" + out;
  for (char& c : windowsOut) {
    c = c == '/' ? '\\' : c;
  }
  ProcessResult result = prefix.runTazzle(
      {"0", numbers_[0], numbers_[1], numbers_[2], numbers_[3], windowsOut}, work_.path());
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  expectDirectoryTimes(volume_, out, false);
  for (const SourceLink& link : volume_.links) {
    SCOPED_TRACE(link.path);
    std::string path = out + "/" + link.path;
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(readFileBytes(path), textBytes(link.stored));
    std::string line = "\\" + link.path + " (" + link.kind + " as text: ";
    for (char& c : line) {
      c = c == '/' ? '\\' : c;
    }
    EXPECT_NE(result.out.find(line), std::string::npos) << result.out;
  }
  EXPECT_NE(result.out.find("\\links\\cloud.txt (content not on this volume)"), std::string::npos)
      << result.out;
}

}  // namespace
