// The POSIX side of the platform layer: drives, names, text, times and the
// last-error channel, as the common code relies on them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "platform/unicode.h"
#include "tests/support/fixtures.h"

namespace {

class Drives : public testing::Test {
 protected:
  TempDir work;
  void TearDown() override { unsetenv("TAZZLE_DRIVES"); }
};

TEST_F(Drives, NumbersFollowTheListAndEndWithIt) {
  DiskImage first(work.file("a.img"), 1024);
  DiskImage second(work.file("b.img"), 2048);
  second.writeAt(1024, {'B'});
  setenv("TAZZLE_DRIVES", (first.path() + ":" + second.path()).c_str(), 1);
  HANDLE drive = openDrive(1);
  ASSERT_NE(drive, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(seekDrive(drive, 1024));
  uint8_t byte = 0;
  DWORD got = 0;
  EXPECT_TRUE(readDrive(drive, &byte, 1, &got));
  EXPECT_EQ(byte, 'B');
  CloseHandle(drive);
  EXPECT_EQ(openDrive(2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Drives, ReadsStopAtTheEndLikeADrive) {
  DiskImage image(work.file("d.img"), 1000);
  setenv("TAZZLE_DRIVES", image.path().c_str(), 1);
  HANDLE drive = openDrive(0);
  ASSERT_NE(drive, INVALID_HANDLE_VALUE);
  uint8_t buffer[512];
  DWORD got = 0;
  EXPECT_TRUE(seekDrive(drive, 512));
  EXPECT_TRUE(readDrive(drive, buffer, 512, &got));  // across the end
  EXPECT_EQ(got, 488u);
  EXPECT_FALSE(readDrive(drive, buffer, 512, &got));  // from the end on
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SECTOR_NOT_FOUND));
  EXPECT_EQ(got, 0u);
  // Positions past 4 GiB are positions like any other.
  EXPECT_TRUE(seekDrive(drive, uint64_t{1} << 32));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_FALSE(readDrive(drive, buffer, 512, &got));
  // A position no drive has is refused.
  EXPECT_FALSE(seekDrive(drive, uint64_t{1} << 63));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The drive is never written.
  EXPECT_FALSE(WriteFile(drive, buffer, 1, &got, nullptr));
  CloseHandle(drive);
}

TEST(LastError, ErrnoMapsToWindowsCodesAndTexts) {
  EXPECT_EQ(windowsCodeOfErrno(ENOENT), 2u);
  EXPECT_EQ(windowsCodeOfErrno(ENOTDIR), 3u);
  EXPECT_EQ(windowsCodeOfErrno(EACCES), 5u);
  EXPECT_EQ(windowsCodeOfErrno(EPERM), 5u);
  EXPECT_EQ(windowsCodeOfErrno(EEXIST), 80u);
  EXPECT_EQ(windowsCodeOfErrno(ENOSPC), 112u);
  EXPECT_EQ(windowsCodeOfErrno(EROFS), 19u);
  EXPECT_EQ(windowsCodeOfErrno(EIO), 30u);
  // A code carried for an errno of its own has that errno's text; the
  // last-error value stays.
  SetLastError(77);
  fflush(stdout);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(writeSystemText(windowsCodeOfErrno(ELOOP)));
  EXPECT_FALSE(writeSystemText(123456));
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), strerror(ELOOP));
  EXPECT_EQ(GetLastError(), 77u);
}

TEST(Unicode, UnpairedSurrogatesBecomeReplacementCharacters) {
  const WCHAR pair[] = {0xD83D, 0xDE00, 0};      // U+1F600
  const WCHAR high[] = {u'a', 0xD800, u'b', 0};  // a high surrogate alone
  const WCHAR low[] = {0xDC00, 0};
  const WCHAR reversed[] = {0xDE00, 0xD83D, 0};
  EXPECT_EQ(utf16ToUtf8(pair), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16ToUtf8(high),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf16ToUtf8(low), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16ToUtf8(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80\xC3\xA9"), (std::u16string{0xD83D, 0xDE00, 0xE9}));
  EXPECT_EQ(utf8ToUtf16("\xFF"
                        "a\xC3"),
            (std::u16string{0xFFFD, u'a', 0xFFFD}));
}

struct NameCase {
  std::u16string in;
  std::u16string out;
};

TEST(MakeSafeName, OnlySeparatorsAndDotNamesChange) {
  const NameCase cases[] = {
      {u"plain.txt", u"plain.txt"},
      {u".", u"_."},
      {u"..", u"_.."},
      {u"...", u"..."},
      {u"a/b", u"a_b"},
      {u"/", u"_"},
      {u"a\\b", u"a\\b"},
      {u"CON", u"CON"},
      {u"x:y", u"x:y"},
      {u"trailing. ", u"trailing. "},
      {u".hidden", u".hidden"},
  };
  for (const NameCase& c : cases) {
    WCHAR name[261] = {};
    std::copy(c.in.begin(), c.in.end(), name);
    makeSafeName(name, 261);
    EXPECT_EQ(std::u16string(name), c.out)
        << utf16ToUtf8(reinterpret_cast<const WCHAR*>(c.in.c_str()));
  }
}

TEST(MakeSafeName, LongNamesAreCutToWholeCharactersOfAtMost255Bytes) {
  WCHAR name[261] = {};
  for (int i = 0; i < 127; ++i) {
    name[2 * i] = 0xD83D;  // 127 emoji, 508 bytes of UTF-8
    name[2 * i + 1] = 0xDE00;
  }
  makeSafeName(name, 261);
  EXPECT_EQ(wideLength(name), 2u * 63);  // 63 x 4 bytes = 252
  EXPECT_TRUE(nameFits(name));
}

class OutputFiles : public testing::Test {
 protected:
  TempDir work;
  OutputDirectory* root = nullptr;
  void SetUp() override { root = openOutputRoot(work.path().c_str()); }
  void TearDown() override { closeOutputDirectory(root); }
  std::string path(const char* name) { return work.file(name); }
  HANDLE create(const char* name) {
    std::u16string wide = utf8ToUtf16(name);
    return createOutputFile(root, reinterpret_cast<const WCHAR*>(wide.c_str()));
  }
};

TEST_F(OutputFiles, CreateNewRefusesAnExistingName) {
  HANDLE file = create("f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
  CloseHandle(file);
  EXPECT_EQ(create("f"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(readFileBytes(path("f")), (Bytes{'a', 'b', 'c'}));
}

TEST_F(OutputFiles, TimesOfAnyValueConvertWithoutOverflow) {
  struct TimeCase {
    uint64_t ticks;
    int64_t seconds;
    long nanoseconds;
  };
  const TimeCase cases[] = {
      {116444736000000000ull, 0, 0},              // 1970-01-01
      {116444736000000001ull, 0, 100},            // 100 ns later
      {100000000000000000ull, -1644473600LL, 0},  // 1917-11-24
      {150000000000000000ull, 3355526400LL, 0},   // 2076-05-01
  };
  // The largest stamp converts without overflow; the output file system
  // may clamp what it stores, so only the call is checked.
  HANDLE extreme = create("extreme");
  FILETIME largest{0xFFFFFFFF, 0xFFFFFFFF};
  FILETIME smallest{0, 0};
  SetFileTime(extreme, nullptr, &smallest, &largest);
  CloseHandle(extreme);
  for (const TimeCase& c : cases) {
    HANDLE file = create("t");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME stamp{static_cast<DWORD>(c.ticks), static_cast<DWORD>(c.ticks >> 32)};
    BOOL set = SetFileTime(file, nullptr, &stamp, &stamp);
    CloseHandle(file);
    struct stat info;
    ASSERT_EQ(stat(path("t").c_str(), &info), 0);
    if (set) {
      EXPECT_EQ(info.st_mtim.tv_sec, c.seconds) << c.ticks;
      EXPECT_EQ(info.st_mtim.tv_nsec, c.nanoseconds) << c.ticks;
    }
    unlink(path("t").c_str());
  }
}

TEST_F(OutputFiles, AttributeBitsMapToModeAndExtendedAttribute) {
  HANDLE ro = create("ro");
  EXPECT_TRUE(setOutputFileAttributes(ro, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(ro, "x", 1, &written, nullptr));  // still open for writing
  CloseHandle(ro);
  HANDLE plain = create("plain");
  EXPECT_TRUE(setOutputFileAttributes(plain, 0));
  CloseHandle(plain);
  OutputDirectory* dir = createOutputDirectory(root, WIDE("dir"));
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(setOutputDirectoryAttributes(dir, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  closeOutputDirectory(dir);
  struct stat info;
  ASSERT_EQ(stat(path("ro").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0222, 0u);
  EXPECT_EQ(readFileBytes(path("ro")), Bytes{'x'});
  char text[16] = {};
  ASSERT_GT(getxattr(path("ro").c_str(), "user.DOSATTRIB", text, sizeof text - 1), 0);
  EXPECT_STREQ(text, "0x21");
  EXPECT_LT(getxattr(path("plain").c_str(), "user.DOSATTRIB", text, sizeof text - 1), 0);
  ASSERT_EQ(stat(path("dir").c_str(), &info), 0);
  EXPECT_NE(info.st_mode & 0200, 0u);  // a read-only directory stays writable
  char dirText[16] = {};
  ASSERT_GT(getxattr(path("dir").c_str(), "user.DOSATTRIB", dirText, sizeof dirText - 1), 0);
  EXPECT_STREQ(dirText, "0x3");
}

// What one output file looks like once made through the calls a recovery
// makes, with write-behind or without: the answers on the way and the file.
struct MadeFile {
  bool takenAgain;  // createOutputFile of the same name refused
  DWORD takenReason;
  bool directoryTaken;  // createOutputDirectory of the name refused
  bool notADirectory;   // openOutputDirectory of the name: ERROR_DIRECTORY
  bool seenAsLink;
  BOOL written;
  Bytes content;
  Bytes large;  // a file beyond what is kept, written as it comes
  int64_t seconds;
  mode_t writeBits;
  std::string dosAttribute;
  BOOL finished;
};

MadeFile makeFile(const TempDir& work, bool behind) {
  if (behind) {
    startWriteBehind();
  }
  OutputDirectory* root = openOutputRoot(work.path().c_str());
  MadeFile made{};
  HANDLE file = createOutputFile(root, WIDE("x"));
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  made.takenAgain = createOutputFile(root, WIDE("x")) == INVALID_HANDLE_VALUE;
  made.takenReason = GetLastError();
  made.directoryTaken = createOutputDirectory(root, WIDE("x")) == nullptr;
  made.notADirectory = openOutputDirectory(root, WIDE("x")) == nullptr &&
                       GetLastError() == static_cast<DWORD>(ERROR_DIRECTORY);
  made.seenAsLink = existingLink(root, WIDE("x"));
  DWORD count = 0;
  FILETIME stamp{static_cast<DWORD>(126000000000000000ull),
                 static_cast<DWORD>(126000000000000000ull >> 32)};
  made.written = WriteFile(file, "abc", 3, &count, nullptr) && appendZeros(file, 5) &&
                 SetFileTime(file, nullptr, &stamp, &stamp) &&
                 setOutputFileAttributes(file, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  CloseHandle(file);
  HANDLE large = createOutputFile(root, WIDE("large"));
  Bytes piece(700 * 1024);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 7);
  for (int i = 0; i < 3; ++i) {
    made.written = made.written && WriteFile(large, piece.data(), static_cast<DWORD>(piece.size()),
                                             &count, nullptr);
  }
  CloseHandle(large);
  made.finished = finishWriteBehind(nullptr);
  made.content = readFileBytes(work.file("x"));
  made.large = readFileBytes(work.file("large"));
  struct stat info {};
  EXPECT_EQ(stat(work.file("x").c_str(), &info), 0);
  made.seconds = info.st_mtim.tv_sec;
  made.writeBits = info.st_mode & 0222;
  char text[16] = {};
  if (getxattr(work.file("x").c_str(), "user.DOSATTRIB", text, sizeof text - 1) > 0) {
    made.dosAttribute = text;
  }
  closeOutputDirectory(root);
  stopWriteBehind();
  return made;
}

// A file kept for the writers takes its name at once: nothing else can take
// it, and it is a file to whatever asks; once written it is what immediate
// writes make, a file beyond what is kept included.
TEST(WriteBehind, MakesWhatImmediateWritesMake) {
  TempDir now;
  TempDir later;
  MadeFile immediate = makeFile(now, false);
  MadeFile behind = makeFile(later, true);
  for (const MadeFile* made : {&immediate, &behind}) {
    EXPECT_TRUE(made->takenAgain);
    EXPECT_EQ(made->takenReason, static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_TRUE(made->directoryTaken);
    EXPECT_TRUE(made->notADirectory);
    EXPECT_FALSE(made->seenAsLink);
    EXPECT_TRUE(made->written);
    EXPECT_TRUE(made->finished);
    EXPECT_EQ(made->content, (Bytes{'a', 'b', 'c', 0, 0, 0, 0, 0}));
    EXPECT_EQ(made->large.size(), 3u * 700 * 1024);
    EXPECT_EQ(made->seconds, 126000000000000000ll / 10000000 - 11644473600ll);
    EXPECT_EQ(made->writeBits, 0u);
    EXPECT_EQ(made->dosAttribute, "0x21");
  }
  EXPECT_EQ(immediate.large, behind.large);
}

}  // namespace

// ---- Links and directory times ----------------------------------------------

namespace {

std::u16string u16(const std::string& text) { return utf8ToUtf16(text); }
const WCHAR* w(const std::u16string& text) { return reinterpret_cast<const WCHAR*>(text.c_str()); }

FILETIME fileTime(uint64_t ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// 2001-09-09 01:46:40.1234567 UTC in 100 ns since 1601.
constexpr uint64_t kTicks = (1000000000ULL + 11644473600ULL) * 10000000 + 1234567;

}  // namespace

// The link takes the empty file's name and the times; the target is
// stored as it is, never followed (it names a file outside the tree).
TEST_F(OutputFiles, ALinkReplacesTheEmptyFileAndHoldsItsTarget) {
  std::string outside = work.file("outside.txt");
  writeFileBytes(outside, {'o'});
  HANDLE file = create("link");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::u16string name = u16("link");
  std::u16string target = u16("../outside.txt/\xC3\xA9\\x");
  FILETIME access = fileTime(kTicks);
  FILETIME write = fileTime(kTicks + 10);
  ASSERT_TRUE(
      makeOutputLink(root, w(name), file, w(target), false, nullptr, 0, nullptr, &access, &write));
  EXPECT_EQ(file, INVALID_HANDLE_VALUE);
  struct stat info;
  ASSERT_EQ(lstat(path("link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123457700);
  char stored[64];
  ssize_t length = readlink(path("link").c_str(), stored, sizeof stored);
  EXPECT_EQ(std::string(stored, length > 0 ? static_cast<size_t>(length) : 0),
            "../outside.txt/\xC3\xA9\\x");
  EXPECT_EQ(readFileBytes(outside), (Bytes{'o'}));
  // Nothing else is left in the directory.
  EXPECT_EQ(system(("test $(ls -A " + work.path() + " | wc -l) -eq 2").c_str()), 0);
}

// A target the file system can't hold as a link: the empty file stays,
// open for the target as text.
TEST_F(OutputFiles, ALinkRefusedLeavesTheFileOpenForText) {
  HANDLE file = create("long");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::u16string name = u16("long");
  std::u16string target(4095, u'\u00E9');  // 8190 bytes of UTF-8, past PATH_MAX
  EXPECT_FALSE(
      makeOutputLink(root, w(name), file, w(target), false, nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, "t", 1, &written, nullptr));
  CloseHandle(file);
  struct stat info;
  ASSERT_EQ(lstat(path("long").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(readFileBytes(path("long")), (Bytes{'t'}));
  EXPECT_EQ(system(("test $(ls -A " + work.path() + " | wc -l) -eq 1").c_str()), 0);
}

// The times go to the directory itself, entered without read rights (as
// the tree enters every directory) and with its entries made before.
TEST_F(OutputFiles, DirectoryTimesGoToTheDirectoryEntered) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  std::u16string name = u16("d");
  OutputDirectory* directory = openOutputDirectory(root, w(name));
  ASSERT_NE(directory, nullptr);
  FILETIME access = fileTime(kTicks + 20);
  FILETIME write = fileTime(kTicks);
  EXPECT_TRUE(setOutputDirectoryTimes(directory, nullptr, &access, &write));
  closeOutputDirectory(directory);
  struct stat info;
  ASSERT_EQ(lstat(path("d").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123456700);
  EXPECT_EQ(info.st_atim.tv_nsec, 123458700);
}
