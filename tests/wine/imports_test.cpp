// What the Windows build links against: a 32-bit console .exe that imports
// KERNEL32, USER32 for wsprintfW alone, and the C runtime, and nothing of
// the compiler's runtime DLLs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/wine/wine_prefix.h"

namespace {

const char kObjdump[] = "i686-w64-mingw32-objdump";

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The import table of objdump -p: each DLL with the names it gives.
std::map<std::string, std::set<std::string>> importsOf(const std::string& dump) {
  std::map<std::string, std::set<std::string>> imports;
  std::istringstream lines(dump);
  std::string line;
  std::string dll;
  bool inNames = false;
  while (std::getline(lines, line)) {
    size_t at = line.find("DLL Name: ");
    if (at != std::string::npos) {
      dll = upper(line.substr(at + 10));
      imports[dll];
      inNames = false;
      continue;
    }
    if (dll.empty()) {
      continue;
    }
    if (line.find("Hint/Ord") != std::string::npos) {
      inNames = true;
      continue;
    }
    std::istringstream fields(line);
    std::string address, hint, name;
    if (inNames && (fields >> address >> hint >> name) &&
        std::all_of(hint.begin(), hint.end(), [](unsigned char c) { return std::isdigit(c); })) {
      imports[dll].insert(name);
    } else if (inNames && line.find_first_not_of(" \t") == std::string::npos) {
      inNames = false;
    }
  }
  return imports;
}

class WindowsImage : public testing::Test {
 protected:
  void SetUp() override {
    requireTool(kObjdump);
    exe = tazzleExe();
    ASSERT_FALSE(exe.empty());
    ProcessResult headers = runProgram({kObjdump, "-p", exe});
    ASSERT_EQ(headers.exitCode, 0) << headers.err;
    dump = headers.out;
    imports = importsOf(dump);
  }

  std::string exe;
  std::string dump;
  std::map<std::string, std::set<std::string>> imports;
};

TEST_F(WindowsImage, ImportsOnlyKernel32User32AndMsvcrt) {
  std::set<std::string> dlls;
  for (const auto& [dll, names] : imports) {
    dlls.insert(dll);
  }
  EXPECT_EQ(dlls, (std::set<std::string>{"KERNEL32.DLL", "MSVCRT.DLL", "USER32.DLL"})) << dump;
}

TEST_F(WindowsImage, TakesOnlyWsprintfWFromUser32) {
  EXPECT_EQ(imports["USER32.DLL"], std::set<std::string>{"wsprintfW"});
}

TEST_F(WindowsImage, CallsTheDriveAndFileOperationsOfKernel32) {
  const std::set<std::string>& kernel = imports["KERNEL32.DLL"];
  for (const char* name :
       {"CreateFileW", "SetFilePointer", "ReadFile", "CloseHandle", "GetFullPathNameW",
        "GetFileInformationByHandle", "GetFileInformationByHandleEx", "CreateDirectoryW",
        "WriteFile", "SetFileTime", "SetFileAttributesW", "SetFileInformationByHandle",
        "FormatMessageW", "LocalFree", "GetLastError", "SetLastError", "WriteConsoleW",
        "GetConsoleMode"}) {
    EXPECT_EQ(kernel.count(name), 1u) << name << " is not imported";
  }
}

// The output tree is reached through handles and full paths alone: the
// process's current directory is never the place of a recovered entry.
TEST_F(WindowsImage, NeverMovesTheCurrentDirectory) {
  const std::set<std::string>& kernel = imports["KERNEL32.DLL"];
  for (const char* name : {"SetCurrentDirectoryA", "SetCurrentDirectoryW"}) {
    EXPECT_EQ(kernel.count(name), 0u) << name << " is imported";
  }
}

TEST_F(WindowsImage, IsA32BitConsoleProgram) {
  ProcessResult header = runProgram({kObjdump, "-f", exe});
  EXPECT_NE(header.out.find("file format pei-i386"), std::string::npos) << header.out;
  // Subsystem 3 is the Windows character (console) subsystem.
  EXPECT_NE(dump.find("Subsystem\t\t00000003"), std::string::npos) << dump;
}

}  // namespace
