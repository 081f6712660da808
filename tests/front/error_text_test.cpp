// The text of the last-error value on standard output.
#include "recover/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "platform/platform.h"

namespace {

// Everything `body` writes to standard output, through any of printf,
// fputc and the wide output.
std::string printed(const std::function<void()>& body) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

struct CodeText {
  DWORD code;
  const char* text;
};

TEST(PrintLastError, PrintsTheTextOfEachCodeAndKeepsTheValue) {
  const CodeText cases[] = {
      {ERROR_NTFS_INVALID, "Invalid NTFS data structure"},
      {ERROR_NTFS_NOTIMPLEMENTED, "NTFS feature not implemented"},
      {ERROR_FILE_EXISTS, "File exists"},
      {ERROR_ACCESS_DENIED, "Permission denied"},
      {ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested"},
      {10803, ""},       // next to the program's own codes, but none of them
      {0x1FFFFFFF, ""},  // no text anywhere
  };
  for (const CodeText& entry : cases) {
    SCOPED_TRACE(entry.code);
    SetLastError(entry.code);
    EXPECT_EQ(printed(printLastError), entry.text);
    EXPECT_EQ(GetLastError(), entry.code);
  }
}

// The system's sentence prints whole, without a period or space after it.
TEST(PrintLastError, PrintsTheSystemsSentenceWithoutItsEnd) {
  const CodeText cases[] = {
      {ERROR_FILE_EXISTS, strerror(EEXIST)},
      {ERROR_DISK_FULL, strerror(ENOSPC)},
      {ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested"},
  };
  for (const CodeText& entry : cases) {
    SCOPED_TRACE(entry.code);
    SetLastError(entry.code);
    EXPECT_EQ(printed(printLastError), entry.text);
  }
}

TEST(PrintLastError, SuccessValueStaysZero) {
  SetLastError(ERROR_SUCCESS);
  printed(printLastError);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

// The reason in a record's tail and in the entry's final message: narrow,
// wide and single characters come out in the order of the calls.
TEST(PrintLastError, PiecesComeOutInCallOrder) {
  std::string out = printed([] {
    printf("\\dir\\name.txt (");
    SetLastError(ERROR_FILE_EXISTS);
    printLastError();
    fputc(')', stdout);
    fputc('\n', stdout);
    printf("tazzle: ");
    printLastError();  // the same value again
    fputc('\n', stdout);
    printf("tazzle: ");
    SetLastError(ERROR_NTFS_INVALID);
    printLastError();
    fputc('\n', stdout);
    printf("tazzle: ");
    SetLastError(0x1FFFFFFF);
    printLastError();
    fputc('\n', stdout);
  });
  EXPECT_EQ(out,
            "\\dir\\name.txt (File exists)\n"
            "tazzle: File exists\n"
            "tazzle: Invalid NTFS data structure\n"
            "tazzle: \n");
}

struct SystemText {
  const char16_t* text;
  DWORD length;
  const char* printed;
};

// Texts as the system hands them over; "%" sequences are plain characters.
TEST(WriteSystemSentence, PrintsPlainTextLessTwoCharacters) {
  const SystemText cases[] = {
      {u"Access denied. ", 15, "Access denied"},
      {u"The disk is 100% full. ", 23, "The disk is 100% full"},
      {u"The drive %1 is locked. ", 24, "The drive %1 is locked"},
      {u"%s%n%d%x. ", 10, "%s%n%d%x"},
      {u"Lecture imposs\u00e9. ", 17, "Lecture imposs\xc3\xa9"},
      {u"ab", 2, ""},
      {u"a", 1, ""},
      {u"", 0, ""},
  };
  for (const SystemText& entry : cases) {
    SCOPED_TRACE(entry.printed);
    std::u16string text(entry.text);
    ASSERT_EQ(text.size(), entry.length);
    EXPECT_EQ(printed([&] { writeSystemSentence(text.data(), entry.length); }), entry.printed);
  }
  EXPECT_EQ(printed([] { writeSystemSentence(nullptr, 5); }), "");
}

}  // namespace
