// Deleted files on real NTFS volumes: mkntfs made them and ntfs-3g wrote
// and deleted files and directories on them (tests/tools/
// make_deleted_volume.py), some of whose clusters later files took. A
// recovery with --deleted, by the Linux build and by the Windows build
// under Wine, must bring back every deleted file at its last path under
// [deleted] with the bytes no live file took, mark the others, and leave
// the live tree exactly as a recovery without --deleted makes it; intact,
// with the boot sector and the MFT's own records gone, and with $Bitmap's
// record gone too.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/acceptance/damaged_copy.h"
#include "tests/acceptance/volumes.h"
#include "tests/support/fixtures.h"
#include "tests/wine/wine_prefix.h"

namespace {

std::vector<AcceptanceVolume> deletedVolumes() {
  // In the tests' cache, beside the acceptance volumes.
  return builtVolumes("make_deleted_volume.py", TAZZLE_DELETED_VOLUME_CACHE);
}

struct DeletedCase {
  const char* volume;
  const char* damage;  // a kind of tests/tools/damage_volume.py, or "intact"
};

void PrintTo(const DeletedCase& c, std::ostream* out) { *out << c.volume << " " << c.damage; }

std::vector<DeletedCase> deletedCases() {
  std::vector<DeletedCase> cases;
  for (const char* volume : {"d1024", "d4096", "d65536"}) {
    for (const char* damage : {"intact", "boot-mft", "boot-mft-bitmap"}) {
      cases.push_back({volume, damage});
    }
  }
  return cases;
}

std::string onDriveZ(const std::string& path) {
  std::string windows = "Z:" + path;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

// The volume's copy in `work`, damaged as the case says; its numbers.
std::string damagedCopy(const AcceptanceVolume& volume, const char* damage, const TempDir& work) {
  std::string copy = work.file("damaged.img");
  std::vector<std::string> arguments = {volume.image, copy, std::to_string(volume.start),
                                        std::to_string(volume.end - volume.start), damage};
  ProcessResult damaged = std::string(damage) == "intact"
                              ? runProgram({"cp", "--sparse=always", volume.image, copy})
                              : runTool("damage_volume.py", arguments);
  EXPECT_EQ(damaged.exitCode, 0) << damaged.out << damaged.err;
  return copy;
}

std::vector<std::string> numbers(const AcceptanceVolume& volume) {
  return {"0", std::to_string(volume.start), std::to_string(volume.end),
          std::to_string(volume.clusterSectors), std::to_string(volume.mftOffset)};
}

void writeLog(const std::string& path, const std::string& log) {
  writeFileBytes(path, Bytes(log.begin(), log.end()));
}

class DeletedRecovery : public ::testing::TestWithParam<DeletedCase> {};

TEST_P(DeletedRecovery, DeletedFilesApartAndMarkedLiveTreeUnchanged) {
  const DeletedCase& c = GetParam();
  for (const char* tool : {"python3", "mkntfs", "ntfs-3g", "umount", "fls", "icat", "sha256sum"}) {
    requireTool(tool);
  }
  ASSERT_FALSE(HasFailure()) << "tools are missing";
  ASSERT_FALSE(tazzleExe().empty());
  AcceptanceVolume volume;
  for (const AcceptanceVolume& candidate : deletedVolumes()) {
    if (candidate.name == c.volume) {
      volume = candidate;
    }
  }
  ASSERT_FALSE(volume.name.empty()) << "the cache holds no volume " << c.volume;
  TempDir work;
  std::string image = damagedCopy(volume, c.damage, work);
  ASSERT_FALSE(HasFailure());
  std::string hash = fileHash(image);

  std::string plain = makeRunDirectory(work, "plain");
  std::vector<std::string> arguments = numbers(volume);
  arguments.push_back(plain + "/out");
  ProcessResult without = runTazzle(arguments, {image}, plain + "/cwd");
  ASSERT_EQ(without.exitCode, 0) << logTail(without);

  std::string linuxRun = makeRunDirectory(work, "linux");
  arguments = numbers(volume);
  arguments.insert(arguments.begin(), "--deleted");
  arguments.push_back(linuxRun + "/out");
  ProcessResult onLinux = runTazzle(arguments, {image}, linuxRun + "/cwd");
  ASSERT_EQ(onLinux.exitCode, 0) << logTail(onLinux);

  std::string windowsRun = makeRunDirectory(work, "windows");
  WinePrefix prefix;
  ASSERT_FALSE(HasFailure()) << "no Wine prefix";
  prefix.mapDrive(0, image);
  arguments.back() = onDriveZ(windowsRun + "/out");
  ProcessResult onWindows = prefix.runTazzle(arguments, windowsRun + "/cwd");
  EXPECT_EQ(onWindows.exitCode, 0) << logTail(onWindows);
  EXPECT_TRUE(onWindows.out == onLinux.out) << "the Windows build's log is not the Linux build's";
  EXPECT_EQ(fileHash(image), hash) << "a run changed the image it read";
  EXPECT_EQ(strayEntries(work.path(), {"plain", "linux", "windows"}), std::vector<std::string>{});

  TempDir logs;
  writeLog(logs.file("plain"), without.out);
  writeLog(logs.file("linux"), onLinux.out);
  writeLog(logs.file("windows"), onWindows.out);
  ProcessResult linuxCompared =
      runTool("compare_deleted.py", {volume.manifest, linuxRun + "/out", logs.file("linux"),
                                     "--plain", plain + "/out", logs.file("plain")});
  std::cout << c.volume << " " << c.damage << ": " << linuxCompared.out;
  EXPECT_EQ(linuxCompared.exitCode, 0) << linuxCompared.out << linuxCompared.err;
  ProcessResult windowsCompared = runTool(
      "compare_deleted.py", {volume.manifest, windowsRun + "/out", logs.file("windows"), "--wine"});
  EXPECT_EQ(windowsCompared.exitCode, 0) << "the Windows build:\n"
                                         << windowsCompared.out << windowsCompared.err;
}

INSTANTIATE_TEST_SUITE_P(Volumes, DeletedRecovery, ::testing::ValuesIn(deletedCases()),
                         [](const ::testing::TestParamInfo<DeletedCase>& info) {
                           std::string name =
                               std::string(info.param.volume) + "_" + info.param.damage;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The tree of the acceptance volumes (tests/tools/make_tree.py) deletes
// files last and some earlier, whose clusters later files took: with
// --deleted each comes back as The Sleuth Kit reads it from the undamaged
// volume (the clusters a live file took as zeros, marked), and the live
// tree and its log are those of a run without it.
class DeletedOnAgedVolume : public ::testing::TestWithParam<AcceptanceCase> {};

TEST_P(DeletedOnAgedVolume, AsTheSleuthKitReadsThemLiveTreeUnchanged) {
  const AcceptanceCase& c = GetParam();
  TempDir work;
  DamagedCopy copy;
  makeDamagedCopy(c, work, &copy);
  if (HasFatalFailure()) {
    return;
  }
  requireTool("icat");
  std::string plain = makeRunDirectory(work, "plain");
  std::vector<std::string> arguments = copy.arguments;
  arguments.push_back(plain + "/out");
  ProcessResult without = runTazzle(arguments, {copy.image}, plain + "/cwd");
  ASSERT_EQ(without.exitCode, 0) << logTail(without);
  std::string linuxRun = makeRunDirectory(work, "linux");
  arguments.insert(arguments.begin(), "--deleted");
  arguments.back() = linuxRun + "/out";
  ProcessResult with = runTazzle(arguments, {copy.image}, linuxRun + "/cwd");
  ASSERT_EQ(with.exitCode, 0) << logTail(with);
  EXPECT_EQ(fileHash(copy.image), copy.hash) << "a run changed the image it read";

  TempDir logs;
  writeLog(logs.file("plain"), without.out);
  writeLog(logs.file("linux"), with.out);
  ProcessResult compared = runTool(
      "compare_deleted.py",
      {"--absent", copy.volume.manifest, copy.volume.image, std::to_string(copy.volume.start),
       linuxRun + "/out", logs.file("linux"), "--plain", plain + "/out", logs.file("plain")});
  std::cout << c.volume << " " << c.damage.kind << ": " << compared.out;
  EXPECT_EQ(compared.exitCode, 0) << compared.out << compared.err;
}

INSTANTIATE_TEST_SUITE_P(Volumes, DeletedOnAgedVolume,
                         ::testing::Values(AcceptanceCase{"c4096", {"boot-mft", true}},
                                           AcceptanceCase{"mft-extents", {"boot", true}},
                                           AcceptanceCase{"c512", {"root", false}}),
                         [](const ::testing::TestParamInfo<AcceptanceCase>& info) {
                           return caseName(info.param);
                         });

}  // namespace
