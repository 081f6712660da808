// The text of the last-error value on standard output.
#include "recover/error_text.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// The system's sentence of n characters prints as its first n - 2.
TEST(PrintLastError, DropsTheLastTwoCharactersOfTheSystemText) {
  for (DWORD code : {ERROR_FILE_EXISTS, ERROR_DISK_FULL, ERROR_SECTOR_NOT_FOUND}) {
    SCOPED_TRACE(code);
    WCHAR* text = nullptr;
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | 0xFF, nullptr,
                       code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    ASSERT_GT(length, 2u);
    ASSERT_NE(text, nullptr);
    std::string expected;
    for (DWORD i = 0; i + 2 < length; ++i) {
      ASSERT_LT(text[i], 0x80);  // the C locale's texts are ASCII
      expected += static_cast<char>(text[i]);
    }
    LocalFree(text);
    SetLastError(code);
    EXPECT_EQ(printed(printLastError), expected);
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
TEST(PrintSystemText, PrintsPlainTextLessTwoCharacters) {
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
    EXPECT_EQ(printed([&] { printSystemText(text.data(), entry.length); }), entry.printed);
  }
  EXPECT_EQ(printed([] { printSystemText(nullptr, 5); }), "");
}

}  // namespace
