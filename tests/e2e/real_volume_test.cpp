// One real volume, written by ntfs-3g: its boot sector and the MFT's own
// record destroyed, the tree recovered with the numbers of the pristine
// listing, content and modification times compared with the source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/expected_text.h"
#include "tests/support/fixtures.h"

namespace {

void mustRun(const std::string& command) {
  ProcessResult result = runProgram({"sh", "-c", command});
  ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.out << result.err;
}

// The four numbers of drive 0's only row of the listing.

TEST(RealVolume, RecoversATreeWhoseBootSectorAndMftRecordAreGone) {
  requireTool("mkntfs");
  requireTool("ntfs-3g");
  TempDir work;
  std::string image = work.file("volume.img");
  std::string mount = work.file("mnt");
  mkdir(mount.c_str(), 0755);
  mustRun("truncate -s 24M " + image + " && mkntfs -F -q -c 1024 " + image + " >/dev/null 2>&1");
  mustRun("ntfs-3g " + image + " " + mount);
  struct Entry {
    std::string path;
    std::string command;  // writes the entry on the mounted volume
  };
  const std::vector<Entry> entries = {
      {"top.txt", "printf 'resident' > top.txt"},
      {"deep/er/still/file.bin", "mkdir -p deep/er/still && head -c 70000 /dev/urandom > deep/er/still/file.bin"},
      {"sparse.bin", "truncate -s 1M sparse.bin && printf tail | dd of=sparse.bin bs=1 seek=900000 conv=notrunc 2>/dev/null"},
      {"spaced name %d.txt", "printf 'percent' > 'spaced name %d.txt'"},
      {"\xC3\xBC" "ber \xF0\x9F\x98\x80.txt", "printf 'wide' > '\xC3\xBC" "ber \xF0\x9F\x98\x80.txt'"},
      {"empty", ": > empty"},
  };
  for (const Entry& entry : entries) {
    mustRun("cd " + mount + " && " + entry.command + " && touch -d '1987-03-04 05:06:07.1234567' '" +
            entry.path + "'");
  }
  mustRun("umount " + mount);
  std::vector<std::string> numbers = listedNumbers(image);
  ASSERT_EQ(numbers.size(), 4u);

  // Keep the source content, then destroy the boot sector and record 0.
  std::string source = work.file("source");
  mkdir(source.c_str(), 0755);
  mustRun("ntfs-3g -o ro " + image + " " + mount + " && cp -a " + mount + "/. " + source +
          " ; umount " + mount);
  uint64_t mftSector = std::stoull(numbers[0]) + std::stoull(numbers[3]);
  mustRun("dd if=/dev/zero of=" + image + " bs=512 count=1 conv=notrunc 2>/dev/null");
  mustRun("dd if=/dev/zero of=" + image + " bs=512 seek=" + std::to_string(mftSector) +
          " count=2 conv=notrunc 2>/dev/null");

  std::string out = work.file("out");
  mkdir(out.c_str(), 0755);
  ProcessResult result =
      runTazzle({"0", numbers[0], numbers[1], numbers[2], numbers[3], out}, {image});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.path);
    EXPECT_EQ(readFileBytes(out + "/" + entry.path), readFileBytes(source + "/" + entry.path));
    struct stat recovered, original;
    ASSERT_EQ(stat((out + "/" + entry.path).c_str(), &recovered), 0);
    ASSERT_EQ(stat((source + "/" + entry.path).c_str(), &original), 0);
    EXPECT_EQ(recovered.st_mtim.tv_sec, original.st_mtim.tv_sec);
    EXPECT_EQ(recovered.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
    EXPECT_EQ(recovered.st_size, original.st_size);
  }
}

}  // namespace
