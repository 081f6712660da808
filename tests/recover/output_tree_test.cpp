// The output tree keeps the directories used last open and opens the
// others again from their nearest open ancestor: entries land where they
// belong however often a directory is let go, no descriptor is left open,
// and a directory swapped for a link while it was let go is not followed.
#include "recover/output_tree.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/unicode.h"
#include "tests/support/fixtures.h"

namespace {

typedef std::basic_string<WCHAR> Wide;

Wide wide(const std::string& text) { return Wide(text.begin(), text.end()); }

uint32_t openDescriptors() {
  uint32_t count = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (readdir(fds) != nullptr) {
    ++count;
  }
  closedir(fds);
  return count;
}

bool isFile(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

class HeldDirectories : public testing::Test {
 protected:
  TempDir work;
  OutputDirectory* root = nullptr;
  OutputTree* tree = nullptr;

  void open(uint32_t held) {
    root = openOutputRoot(work.path().c_str());
    ASSERT_NE(root, nullptr);
    tree = createOutputTree(root, held);
    ASSERT_NE(tree, nullptr);
  }
  void TearDown() override {
    destroyOutputTree(tree);
    closeOutputDirectory(root);
  }
  PlacedDirectory* place(PlacedDirectory* parent, const std::string& name, uint64_t sector) {
    WCHAR buffer[300] = {};
    Wide text = wide(name);
    std::copy(text.begin(), text.end(), buffer);
    PlacedDirectory* placed = nullptr;
    bool created = false;
    EXPECT_EQ(placeDirectory(*tree, parent, sector, buffer, 300, placed, created), Placement::Made)
        << name;
    return placed;
  }
  Placement file(PlacedDirectory* parent, const std::string& name) {
    WCHAR buffer[300] = {};
    Wide text = wide(name);
    std::copy(text.begin(), text.end(), buffer);
    HANDLE handle = INVALID_HANDLE_VALUE;
    Placement outcome = placeFile(*tree, parent, buffer, 300, handle);
    if (outcome == Placement::Made) {
      CloseHandle(handle);
    }
    return outcome;
  }
};

TEST_F(HeldDirectories, EntriesLandInTheirDirectoriesWhateverIsLetGo) {
  uint32_t before = openDescriptors();
  open(3);
  // Two chains and a lone directory, each used in turn: with three held at
  // most, almost every placement lets one go and opens one again.
  PlacedDirectory* a = place(nullptr, "a", 100);
  PlacedDirectory* ab = place(a, "b", 101);
  PlacedDirectory* abc = place(ab, "c", 102);
  PlacedDirectory* d = place(nullptr, "d", 103);
  PlacedDirectory* de = place(d, "e", 104);
  PlacedDirectory* f = place(nullptr, "f", 105);
  struct Target {
    PlacedDirectory* directory;
    std::string path;
  };
  std::vector<Target> targets = {{abc, "a/b/c"}, {de, "d/e"}, {f, "f"}, {ab, "a/b"},
                                 {nullptr, "."}, {a, "a"},    {d, "d"}};
  for (int round = 0; round < 5; ++round) {
    for (const Target& target : targets) {
      std::string name = "file" + std::to_string(round);
      ASSERT_EQ(file(target.directory, name), Placement::Made) << target.path;
      EXPECT_TRUE(isFile(work.file(target.path + "/" + name))) << target.path << "/" << name;
      // The root's descriptor, the three held, and nothing more.
      EXPECT_LE(openDescriptors(), before + 1 + 3);
    }
  }
  // A directory placed again is the one placed before, however it is reached.
  EXPECT_EQ(place(d, "e", 104), de);
  destroyOutputTree(tree);
  tree = nullptr;
  closeOutputDirectory(root);
  root = nullptr;
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(HeldDirectories, ADirectorySwappedForALinkWhileLetGoIsNotFollowed) {
  TempDir outside;
  open(2);
  PlacedDirectory* a = place(nullptr, "a", 100);
  PlacedDirectory* ab = place(a, "b", 101);
  PlacedDirectory* c = place(nullptr, "c", 102);
  PlacedDirectory* cd = place(c, "d", 103);
  ASSERT_EQ(file(cd, "x"), Placement::Made);  // a and a/b are let go by now
  ASSERT_EQ(rename(work.file("a").c_str(), work.file("moved").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), work.file("a").c_str()), 0);
  ASSERT_EQ(mkdir((outside.path() + "/b").c_str(), 0777), 0);
  EXPECT_NE(file(ab, "y"), Placement::Made);
  EXPECT_FALSE(isFile(outside.path() + "/b/y"));
  EXPECT_FALSE(isFile(work.file("moved/b/y")));
}

}  // namespace
