// The installed tool: the manual page renders cleanly, `cmake --install`
// puts the program and its page where man and the shell look, and the
// Debian package unpacks into a working program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

// The build tree the tests run from: the top-level target lands at its root,
// beside cmake_install.cmake and CPackConfig.cmake.
std::string buildDir() {
  std::string binary = tazzleBinary();
  return binary.substr(0, binary.rfind('/'));
}

std::string manualPage() { return sourceDir() + "/front/tazzle.1"; }

// The version the program's banner names, "0.7" of "Tazzle (NTFS) Version 0.7".
std::string bannerVersion() {
  ProcessResult help = runProgram({tazzleBinary(), "-h"});
  std::smatch match;
  std::regex banner("^Tazzle \\(NTFS\\) Version ([0-9.]+)\n");
  if (!std::regex_search(help.out, match, banner)) {
    return "";
  }
  return match[1];
}

bool isExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

std::vector<std::string> filesEndingWith(const std::string& directory, const std::string& suffix) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.size() > suffix.size() && name.ends_with(suffix)) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// The help text of a binary, which must be the built program's to the byte.
void expectHelpOf(const std::string& binary) {
  ProcessResult expected = runProgram({tazzleBinary(), "-h"});
  ProcessResult help = runProgram({binary, "-h"});
  EXPECT_EQ(help.exitCode, 2);
  EXPECT_TRUE(help.out.starts_with("Tazzle (NTFS) Version 0.7\n\nRecovers an NTFS partition"))
      << help.out;
  EXPECT_EQ(help.out, expected.out);
  EXPECT_EQ(help.err, "");
}

TEST(ManualPage, RendersWithoutAnyWarning) {
  requireTool("groff");
  ProcessResult check = runProgram({"groff", "-man", "-ww", "-z", manualPage()});
  EXPECT_EQ(check.exitCode, 0);
  EXPECT_EQ(check.err, "") << "groff warns about the manual page";
  // man itself, at a narrow width, where long words have to break.
  requireTool("man");
  ProcessResult shown =
      runProgram({"man", "--warnings", "-l", "-Tutf8", manualPage()}, {{"MANWIDTH", "60"}});
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_EQ(shown.err, "");
}

TEST(ManualPage, NamesTheVersionTheProgramPrints) {
  std::string version = bannerVersion();
  ASSERT_FALSE(version.empty());
  Bytes bytes = readFileBytes(manualPage());
  std::string page(bytes.begin(), bytes.end());
  std::smatch header;
  ASSERT_TRUE(
      std::regex_search(page, header, std::regex("\n\\.TH TAZZLE 1 \\S+ \"tazzle ([0-9.]+)\"")));
  EXPECT_EQ(header[1], version);
}

TEST(Install, PutsTheProgramInBinAndTheManualPageInManOne) {
  requireTool("cmake");
  TempDir prefix;
  ProcessResult install = runProgram({"cmake", "--install", buildDir(), "--prefix", prefix.path()});
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  std::string program = prefix.file("bin/tazzle");
  ASSERT_TRUE(isExecutableFile(program));
  expectHelpOf(program);
  EXPECT_EQ(readFileBytes(prefix.file("share/man/man1/tazzle.1")), readFileBytes(manualPage()));
}

TEST(DebianPackage, UnpacksIntoAScratchRootAndRuns) {
  requireTool("cpack");
  requireTool("dpkg-deb");
  TempDir work;
  // The package is made here, away from the build tree, so that parallel
  // runs do not share CPack's staging directory.
  ProcessResult pack = runProgram(
      {"cpack", "-G", "DEB", "--config", buildDir() + "/CPackConfig.cmake", "-B", work.path()});
  ASSERT_EQ(pack.exitCode, 0) << pack.out << pack.err;
  std::vector<std::string> packages = filesEndingWith(work.path(), ".deb");
  ASSERT_EQ(packages.size(), 1u) << pack.out;
  const std::string& deb = packages[0];

  auto field = [&](const std::string& name) {
    ProcessResult value = runProgram({"dpkg-deb", "-f", deb, name});
    EXPECT_EQ(value.exitCode, 0) << value.err;
    return value.out.empty() ? value.out : value.out.substr(0, value.out.size() - 1);
  };
  EXPECT_EQ(field("Package"), "tazzle");
  EXPECT_TRUE(field("Version").starts_with(bannerVersion() + ".")) << field("Version");
  EXPECT_EQ(field("Maintainer"), "tazzle developers");
  EXPECT_FALSE(field("Description").empty());
  // Whatever way the dependencies were found, the C library is among them.
  EXPECT_NE(field("Depends").find("libc6"), std::string::npos) << field("Depends");

  std::string root = work.file("root");
  ProcessResult unpack = runProgram({"dpkg-deb", "-x", deb, root});
  ASSERT_EQ(unpack.exitCode, 0) << unpack.err;
  std::string program = root + "/usr/bin/tazzle";
  ASSERT_TRUE(isExecutableFile(program));
  expectHelpOf(program);
  EXPECT_EQ(readFileBytes(root + "/usr/share/man/man1/tazzle.1"), readFileBytes(manualPage()));
  // The unpacked program does a real job too: the listing of an image.
  DiskImage image(work.file("disk.img"), 1 << 20);
  ProcessResult listing = runProgram({program}, {{"TAZZLE_DRIVES", image.path()}});
  EXPECT_EQ(listing.exitCode, 2);
  EXPECT_NE(listing.out.find("\nDrive: 0\n"), std::string::npos) << listing.out;
}

}  // namespace
