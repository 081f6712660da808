// Named streams of output files on POSIX: gathered into the extended
// attribute user.DosStream.NAME:$DATA (the bytes and one NUL), or moved to
// a file "name:stream" beside the entry when they outgrow any attribute or
// the file system refuses the attribute.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/unicode.h"
#include "tests/support/crafted_volume.h"
#include "tests/support/fixtures.h"

namespace {

std::u16string wide(const std::string& text) { return utf8ToUtf16(text); }

// The entries are made in the test's own directory, opened as an output
// directory, as the recovery makes them; the test runs inside it, so that
// it reads them by their names.
class Streams : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    root = openOutputRoot(work.path().c_str());
    ASSERT_NE(root, nullptr);
  }
  void TearDown() override {
    closeOutputDirectory(root);
    ASSERT_EQ(chdir(previous), 0);
  }

  HANDLE createFile(const std::string& name) { return createOutputFile(root, wide(name).c_str()); }

  // Writes `pieces` (a null piece of n bytes: appendZeros) to the stream and
  // closes it; true when closeStream succeeded.
  bool writeStream(HANDLE file, const std::string& name, const std::string& stream,
                   const std::vector<Bytes>& pieces, StreamPlace& place, std::string& beside) {
    WCHAR besideName[600];
    HANDLE handle =
        createStream(root, file, wide(name).c_str(), wide(stream).c_str(), place, besideName, 600);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    if (handle == INVALID_HANDLE_VALUE) {
      return false;
    }
    for (const Bytes& piece : pieces) {
      DWORD written = 0;
      bool zeros = !piece.empty() && piece[0] == 'Z' && piece.size() > 1 && piece[1] == '0';
      EXPECT_TRUE(zeros ? appendZeros(handle, piece.size())
                        : WriteFile(handle, piece.data(), static_cast<DWORD>(piece.size()),
                                    &written, nullptr));
    }
    BOOL stored = closeStream(handle, place, besideName, 600);
    beside = place == StreamPlace::Beside ? utf16ToUtf8(besideName) : "";
    return stored;
  }

  Bytes attribute(const std::string& path, const std::string& stream, bool& found) {
    Bytes value(70000);
    ssize_t length = getxattr(path.c_str(), ("user.DosStream." + stream + ":$DATA").c_str(),
                              value.data(), value.size());
    found = length >= 0;
    value.resize(found ? static_cast<size_t>(length) : 0);
    return value;
  }

  TempDir work;
  char previous[4096];
  OutputDirectory* root = nullptr;
};

// A piece of `count` zeros written with appendZeros.
Bytes zerosPiece(size_t count) {
  Bytes piece(count, 0);
  piece[0] = 'Z';
  piece[1] = '0';
  return piece;
}

TEST_F(Streams, SmallStreamsBecomeTheAttributeWithOneNul) {
  HANDLE file = createFile("f.txt");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  StreamPlace place = StreamPlace::Beside;
  std::string beside;
  ASSERT_TRUE(writeStream(file, "f.txt", "Zone.Identifier",
                          {Bytes{'a', 'b'}, zerosPiece(3), Bytes{'c'}}, place, beside));
  CloseHandle(file);
  EXPECT_EQ(place, StreamPlace::Stream);
  bool found = false;
  EXPECT_EQ(attribute("f.txt", "Zone.Identifier", found), (Bytes{'a', 'b', 0, 0, 0, 'c', 0}));
  EXPECT_TRUE(found);
  // A directory's stream, named by its path; a name with a slash made safe.
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_TRUE(writeStream(nullptr, "d", "a/b", {Bytes{'x'}}, place, beside));
  EXPECT_EQ(attribute("d", "a_b", found), (Bytes{'x', 0}));
  EXPECT_TRUE(found);
}

// 65535 bytes and the NUL are the largest value an attribute can hold: a
// byte more and the stream goes beside as it is written. What a file system
// does not take (ext4 holds about 4 KiB) goes beside when the stream closes.
TEST_F(Streams, LargeOrRefusedStreamsGoBesideTheFile) {
  struct Case {
    std::string name;
    std::vector<Bytes> pieces;
    Bytes content;
  };
  Bytes most = patternBytes(65535, 1);
  Bytes head = patternBytes(60000, 2);
  Bytes grown = head;
  grown.resize(60000 + 10000, 0);
  grown.push_back('!');
  const std::vector<Case> cases = {
      {"one-too-many", {most, Bytes{'!'}}, most},
      {"zeros-push-it-over", {head, zerosPiece(10000), Bytes{'!'}}, grown},
      {"fits-where-taken", {most}, most},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    Bytes content = entry.content;
    if (entry.name == "one-too-many") {
      content.push_back('!');
    }
    HANDLE file = createFile(entry.name);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    StreamPlace place = StreamPlace::Stream;
    std::string beside;
    ASSERT_TRUE(writeStream(file, entry.name, "s", entry.pieces, place, beside));
    CloseHandle(file);
    bool found = false;
    Bytes value = attribute(entry.name, "s", found);
    if (entry.name == "fits-where-taken" && found) {
      // This file system takes 64 KiB values (tmpfs, XFS).
      EXPECT_EQ(place, StreamPlace::Stream);
      content.push_back(0);
      EXPECT_TRUE(value == content);
      continue;
    }
    EXPECT_FALSE(found);
    EXPECT_EQ(place, StreamPlace::Beside);
    EXPECT_EQ(beside, entry.name + ":s");
    EXPECT_TRUE(readFileBytes(entry.name + ":s") == content);
  }
}

TEST_F(Streams, FailuresAreReportedAndUnfinishedStreamsDropped) {
  // The file beside is taken: the stream can't go there.
  HANDLE file = createFile("taken");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  writeFileBytes("taken:s", Bytes{'o', 'l', 'd'});
  WCHAR besideName[600];
  StreamPlace place = StreamPlace::Stream;
  HANDLE stream =
      createStream(root, file, wide("taken").c_str(), wide("s").c_str(), place, besideName, 600);
  ASSERT_NE(stream, INVALID_HANDLE_VALUE);
  Bytes big = patternBytes(70000, 3);
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(stream, big.data(), static_cast<DWORD>(big.size()), &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_FALSE(closeStream(stream, place, besideName, 600));
  EXPECT_EQ(readFileBytes("taken:s"), (Bytes{'o', 'l', 'd'}));
  // Closed with CloseHandle, a stream leaves nothing behind.
  stream = createStream(root, file, wide("taken").c_str(), wide("gone").c_str(), place, besideName, 600);
  ASSERT_NE(stream, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WriteFile(stream, "abc", 3, &written, nullptr));
  EXPECT_TRUE(CloseHandle(stream));
  bool found = true;
  attribute("taken", "gone", found);
  EXPECT_FALSE(found);
  CloseHandle(file);
  // No such entry for a directory's stream.
  stream =
      createStream(root, nullptr, wide("missing").c_str(), wide("s").c_str(), place, besideName, 600);
  ASSERT_NE(stream, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WriteFile(stream, "abc", 3, &written, nullptr));
  EXPECT_FALSE(closeStream(stream, place, besideName, 600));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
