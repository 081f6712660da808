// The output tree keeps the directories used last open and opens the
// others again from their nearest open ancestor: entries land where they
// belong however often a directory is let go, no descriptor is left open,
// and a directory swapped for a link while it was let go is not followed.
// Directories keep their identity, name and parent however many are
// placed, a name asked leads where it was placed, and deep chains are
// walked level by level in order.
#include "recover/output_tree.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/unicode.h"
#include "tests/support/drive_session.h"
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
  // Places directory `name`; `placedAs` gets the name it was given,
  // `created` whether it was made.
  PlacedDirectory* place(PlacedDirectory* parent, const std::string& name, uint64_t sector,
                         std::string* placedAs = nullptr, bool* made = nullptr) {
    WCHAR buffer[300] = {};
    Wide text = wide(name);
    std::copy(text.begin(), text.end(), buffer);
    PlacedDirectory* placed = nullptr;
    bool created = false;
    EXPECT_EQ(placeDirectory(*tree, parent, sector, buffer, 300, placed, created), Placement::Made)
        << name;
    if (placedAs != nullptr) {
      *placedAs = utf16ToUtf8(buffer);
    }
    if (made != nullptr) {
      *made = created;
    }
    return placed;
  }
  Placement file(PlacedDirectory* parent, const std::string& name,
                 std::string* placedAs = nullptr) {
    WCHAR buffer[300] = {};
    Wide text = wide(name);
    std::copy(text.begin(), text.end(), buffer);
    HANDLE handle = INVALID_HANDLE_VALUE;
    Placement outcome = placeFile(*tree, parent, buffer, 300, handle);
    if (outcome == Placement::Made) {
      CloseHandle(handle);
    }
    if (placedAs != nullptr) {
      *placedAs = utf16ToUtf8(buffer);
    }
    return outcome;
  }
};

// The path of `directory` as printPlacedPath writes it.
std::string printedPath(const PlacedDirectory* directory, const PlacedDirectory* below = nullptr) {
  return captureStdout([&] { printPlacedPath(directory, below); });
}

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

// Two thousand directories, ten to a parent: the tables by name and by
// record grow twice, and every directory keeps its identity,
// its name and its parent; each is found again by its record and by its
// name, and entries still land in it.
TEST_F(HeldDirectories, EveryDirectoryKeepsItsPlaceAsTheTreeGrows) {
  open(3);
  constexpr uint32_t kCount = 2000;
  std::vector<PlacedDirectory*> placed(kCount);
  std::vector<std::string> paths(kCount);
  auto nameOf = [](uint32_t i) { return "dir" + std::to_string(i) + std::string(i % 13, 'x'); };
  for (uint32_t i = 0; i < kCount; ++i) {
    PlacedDirectory* parent = i < 10 ? nullptr : placed[i / 10 - 1];
    paths[i] = (i < 10 ? "" : paths[i / 10 - 1] + "/") + nameOf(i);
    bool created = false;
    placed[i] = place(parent, nameOf(i), 1000 + 2 * i, nullptr, &created);
    ASSERT_NE(placed[i], nullptr);
    ASSERT_TRUE(created) << paths[i];
  }
  for (uint32_t i = 0; i < kCount; ++i) {
    PlacedDirectory* parent = i < 10 ? nullptr : placed[i / 10 - 1];
    RecordPlacement placement{};
    ASSERT_TRUE(placedRecord(*tree, 1000 + 2 * i, placement)) << paths[i];
    EXPECT_EQ(placement.placed, placed[i]);
    EXPECT_EQ(placement.outcome, Placement::Made);
    EXPECT_TRUE(placement.created);
    EXPECT_EQ(placedParent(placed[i]), parent);
    EXPECT_EQ(utf16ToUtf8(placedName(placed[i])), nameOf(i));
    bool created = true;
    EXPECT_EQ(place(parent, nameOf(i), 1000 + 2 * i + 1, nullptr, &created), placed[i]);
    EXPECT_FALSE(created);
  }
  RecordPlacement none{};
  EXPECT_FALSE(placedRecord(*tree, 999, none));
  for (uint32_t i : {0u, 9u, 10u, 777u, 1999u}) {
    ASSERT_EQ(file(placed[i], "entry"), Placement::Made) << paths[i];
    EXPECT_TRUE(isFile(work.file(paths[i] + "/entry"))) << paths[i];
  }
}

// A name found taken gets the next suffix; later directories of the name
// asked, and of the name placed, come to the same directory, and the
// search for the name's next suffix goes on past the ones used.
TEST_F(HeldDirectories, ANameAskedLeadsWhereItWasPlaced) {
  open(4);
  ASSERT_EQ(file(nullptr, "x"), Placement::Made);
  std::string as;
  bool created = false;
  PlacedDirectory* x = place(nullptr, "x", 10, &as, &created);
  EXPECT_EQ(as, "x.0");
  EXPECT_TRUE(created);
  EXPECT_EQ(utf16ToUtf8(placedName(x)), "x.0");
  EXPECT_EQ(place(nullptr, "x", 11, &as, &created), x);
  EXPECT_FALSE(created);
  EXPECT_EQ(place(nullptr, "x.0", 12, &as, &created), x);
  EXPECT_EQ(as, "x.0");
  RecordPlacement placement{};
  ASSERT_TRUE(placedRecord(*tree, 11, placement));
  EXPECT_EQ(placement.placed, x);
  EXPECT_FALSE(placement.created);
  ASSERT_EQ(file(nullptr, "x", &as), Placement::Made);
  EXPECT_EQ(as, "x.1");
  EXPECT_TRUE(isFile(work.file("x.1")));
  // The same name in another directory is a name of its own.
  PlacedDirectory* inner = place(x, "x", 13, &as, &created);
  EXPECT_EQ(as, "x");
  EXPECT_TRUE(created);
  EXPECT_NE(inner, x);
}

// A chain deeper than any group of levels walked at once, with two held:
// reaching its bottom opens every level again in order, from the root or
// from the level held, and its path is written from the top down.
TEST_F(HeldDirectories, ADeepChainIsWalkedInOrder) {
  open(2);
  constexpr uint32_t kDepth = 150;
  std::vector<PlacedDirectory*> levels;
  std::string path;
  std::string printed;
  PlacedDirectory* parent = nullptr;
  for (uint32_t i = 0; i < kDepth; ++i) {
    std::string name = "l" + std::to_string(i);
    parent = place(parent, name, 100 + i);
    levels.push_back(parent);
    path += (i == 0 ? "" : "/") + name;
    printed += "\\" + name;
  }
  PlacedDirectory* other = place(nullptr, "other", 99);
  ASSERT_EQ(file(other, "f"), Placement::Made);  // the chain is let go
  ASSERT_EQ(file(levels.back(), "bottom"), Placement::Made);
  EXPECT_TRUE(isFile(work.file(path + "/bottom")));
  ASSERT_EQ(file(other, "g"), Placement::Made);
  ASSERT_EQ(file(levels[kDepth - 2], "above"), Placement::Made);
  EXPECT_TRUE(isFile(work.file(path.substr(0, path.rfind('/')) + "/above")));

  EXPECT_EQ(printedPath(levels.back()), printed);
  EXPECT_EQ(printedPath(levels.back(), levels[69]), printed.substr(printed.find("\\l70")));
  EXPECT_EQ(printedPath(levels.back(), levels.back()), "");
  EXPECT_EQ(printedPath(levels[3], other), "\\l0\\l1\\l2\\l3");  // not below it

  OutputDirectory* apart = openPlacedApart(*tree, levels.back());
  ASSERT_NE(apart, nullptr);
  HANDLE made = createOutputFile(apart, wide("apart").c_str());
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  CloseHandle(made);
  closePlacedApart(*tree, apart);
  EXPECT_TRUE(isFile(work.file(path + "/apart")));
}

}  // namespace
