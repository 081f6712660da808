/*
 * Builds an NTFS image with several kinds of link and returns the expectations a test can compare
 * against. The tables of links and directories are filled in first; mkntfs, a mount and a series
 * of shell commands then make a tree to match, so tables and commands must change together.
 * Interix links come from `ln -s`, while the Windows ones are ordinary files or directories given
 * hand-built reparse data. Directory times are set last before the unmount, because adding entries
 * would change them.
 */
#include "tests/support/link_volume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "tests/support/crafted_volume.h"
#include "tests/support/fixtures.h"

namespace {

// A failing command is recorded without stopping the caller, so later steps still run, the unmount
// among them.
ProcessResult shell(const std::string& command) {
  ProcessResult result = runProgram({"sh", "-c", command});
  EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.out << result.err;
  return result;
}

// Widens each char with a zero high byte, which is right for ASCII text only.
void appendUtf16(Bytes& bytes, const std::string& text) {
  for (char c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
}

// Reparse data of a symbolic link or a junction: the substitute name, then
// the print name.
Bytes linkData(uint32_t tag, const std::string& substitute, const std::string& print,
               uint32_t flags) {
  // The symbolic link form has four more bytes than the junction form, for the flags, so its names
  // start at 20 instead of 16.
  bool symbolic = tag == 0xA000000C;
  Bytes bytes(symbolic ? 20 : 16, 0);
  putLe32(bytes, 0, tag);
  // Lengths are in bytes, and offsets count from the start of the names. The substitute name's
  // offset, at 8, stays 0; the print name begins where the substitute name ends.
  putLe16(bytes, 10, static_cast<uint16_t>(2 * substitute.size()));
  putLe16(bytes, 12, static_cast<uint16_t>(2 * substitute.size()));
  putLe16(bytes, 14, static_cast<uint16_t>(2 * print.size()));
  if (symbolic) {
    putLe32(bytes, 16, flags);
  }
  appendUtf16(bytes, substitute);
  appendUtf16(bytes, print);
  // Leaves out the 8-byte header: a symbolic link with two names of 7 characters takes 20 + 14 +
  // 14 = 48 bytes, so 40 is stored.
  putLe16(bytes, 4, static_cast<uint16_t>(bytes.size() - 8));
  return bytes;
}

std::string hex(const Bytes& bytes) {
  std::string text = "0x";
  char digits[3];
  for (uint8_t byte : bytes) {
    snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

void setReparse(const std::string& path, const Bytes& data) {
  shell("setfattr -n system.ntfs_reparse_data -v " + hex(data) + " '" + path + "'");
}

// "@seconds.fraction" for touch, to the 100 ns.
std::string touchTime(int64_t ns) {
  // 1300000000123456700 becomes "@1300000000.1234567". The time must not be negative, or the
  // fraction would get a minus sign of its own.
  char text[40];
  snprintf(text, sizeof text, "@%lld.%07lld", static_cast<long long>(ns / 1000000000),
           static_cast<long long>(ns % 1000000000 / 100));
  return text;
}

}  // namespace

Bytes interixLookalike() {
  Bytes bytes = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};
  appendUtf16(bytes, "../deep");
  return bytes;
}

LinkVolume makeLinkVolume(const std::string& image, const std::string& mount) {
  requireTool("mkntfs");
  requireTool("ntfs-3g");
  requireTool("setfattr");
  LinkVolume volume;
  volume.links = {
      {"links/interix-relative", "symbolic link", "../deep/a/file", "../deep/a/file", false},
      {"links/interix-absolute", "symbolic link", "/srv/elsewhere", "/srv/elsewhere", false},
      {"links/interix-outside", "symbolic link", "../../../../etc/passwd", "../../../../etc/passwd",
       false},
      {"links/windows-relative", "symbolic link", "../deep/a/file", "..\\deep\\a\\file", false},
      {"links/windows-absolute", "symbolic link", "C:\\Windows\\notepad.exe",
       "C:\\Windows\\notepad.exe", false},
      {"links/windows-directory", "symbolic link", "../deep", "..\\deep", true},
      {"links/junction", "junction", "C:\\Data\\Target", "C:\\Data\\Target", true},
  };
  volume.placeholder = "links/cloud.txt";
  volume.notLink = "links/not-a-link";
  // Deepest first; each directory's times differ, in their 100 ns too.
  volume.directories = {
      {"deep/a/b/c", 1300000000123456700LL, 1200000000765432100LL},
      {"deep/a/b", 1300000001000000100LL, 1200000001000000200LL},
      {"deep/a", 1300000002000000300LL, 1200000002000000400LL},
      {"deep", 1300000003000000500LL, 1200000003000000600LL},
      {"late", 1300000004000000700LL, 1200000004000000800LL},
      {"links", 1300000005000000900LL, 1200000005000001000LL},
  };
  shell("truncate -s 16M " + image + " && mkntfs -F -q -c 4096 " + image + " >/dev/null 2>&1");
  mkdir(mount.c_str(), 0755);
  shell("ntfs-3g " + image + " " + mount);
  std::string m = mount + "/";
  // "late" first, so that its record comes before those of its entries.
  shell("mkdir " + m + "late " + m + "links && mkdir -p " + m + "deep/a/b/c && echo file > " + m +
        "deep/a/file && echo c > " + m + "deep/a/b/c/inner");
  shell("ln -s ../deep/a/file " + m + "links/interix-relative && ln -s /srv/elsewhere " + m +
        "links/interix-absolute && ln -s ../../../../etc/passwd " + m + "links/interix-outside");
  // The reparse data below is set on paths that already exist, so each link starts as an empty
  // file or directory of the right kind.
  shell("touch " + m + "links/windows-relative " + m + "links/windows-absolute && mkdir " + m +
        "links/windows-directory " + m + "links/junction && echo placeholder > " + m +
        volume.placeholder);
  setReparse(m + "links/windows-relative",
             linkData(0xA000000C, "..\\deep\\a\\file", "..\\deep\\a\\file", 1));
  setReparse(m + "links/windows-absolute",
             linkData(0xA000000C, "\\??\\C:\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe", 0));
  setReparse(m + "links/windows-directory", linkData(0xA000000C, "..\\deep", "..\\deep", 1));
  setReparse(m + "links/junction",
             linkData(0xA0000003, "\\??\\C:\\Data\\Target", "C:\\Data\\Target", 0));
  // A cloud-files placeholder: the provider's data behind the tag.
  Bytes cloud(8 + 16, 0x5A);
  putLe32(cloud, 0, 0x9000001A);
  putLe16(cloud, 4, 16);
  putLe16(cloud, 6, 0);
  setReparse(m + volume.placeholder, cloud);
  // The Interix magic in a file without the system bit: a file like any.
  writeFileBytes(m + volume.notLink, interixLookalike());
  for (int i = 0; i < 40; ++i) {
    char name[32];
    snprintf(name, sizeof name, "late/entry%02d", i);
    shell("echo " + std::string(name) + " > " + m + name);
  }
  // Runs after the last entry is made, since a new entry updates its directory's write time.
  // Access and write times need a touch each because they differ.
  for (const SourceDirectory& directory : volume.directories) {
    std::string path = m + directory.path;
    shell("touch -a -d " + touchTime(directory.accessNs) + " " + path + " && touch -m -d " +
          touchTime(directory.writeNs) + " " + path);
  }
  shell("umount " + mount);
  return volume;
}
