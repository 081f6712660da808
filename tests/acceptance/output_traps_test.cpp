// Traps in and around the output directory, met by a recovery of a real
// volume (mkntfs and ntfs-3g made it; its boot sector is damaged) with each
// build that can meet them: a link or a file where a recovered directory
// goes, an output directory that can't be entered or lies on the drive
// itself, one whose path is no UTF-8, an output disk that refuses Windows'
// forbidden names, and a log that can't be written. The drive is never
// written, nothing lands outside the output directory, and what can be
// recovered comes back exact.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/acceptance/damaged_copy.h"
#include "tests/support/fixtures.h"
#include "tests/wine/volumes.h"
#include "tests/wine/wine_prefix.h"

namespace fs = std::filesystem;

namespace {

enum class Build { Linux, Windows };

// The prefix's Z: drive is the host's root.
std::string onDriveZ(const std::string& path) {
  std::string windows = "Z:" + path;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

// Every entry below `root` with its content's hash, to tell that nothing
// was written there.
std::string treeFingerprint(const std::string& root) {
  std::string text;
  for (const std::string& entry : listTree(root)) {
    text += entry;
    if (entry.back() != '/' && !fs::is_symlink(root + "/" + entry)) {
      text += " " + fileHash(root + "/" + entry);
    }
    text += "\n";
  }
  return text;
}

// One build's meeting with a trap: its own directory work/<build> (the run
// starts in work/<build>/cwd), the OUTDIR it is given, what it printed.
struct TrapRun {
  Build build;
  std::string directory;
  std::string outdir;  // as the host names it
  std::string before;  // what the trap checks was left alone, before the run
  ProcessResult result;
};

class OutputTraps : public testing::Test {
 protected:
  void SetUp() override {
    makeDamagedCopy(AcceptanceCase{"c4096", Damage{"boot", true}}, work, &copy);
  }

  // Runs one build with OUTDIR `run.outdir`; `shell`, when given, runs the
  // command as "$@" ("exec \"$@\" >&-"); `drive` replaces the damaged copy
  // as drive 0.
  void runTrap(TrapRun& run, const std::string& shell = "", const std::string& drive = "") {
    std::vector<std::string> arguments = copy.arguments;
    std::string image = drive.empty() ? copy.image : drive;
    std::string cwd = run.directory + "/cwd";
    if (run.build == Build::Linux) {
      arguments.push_back(run.outdir);
      if (shell.empty()) {
        run.result = runTazzle(arguments, {image}, cwd);
        return;
      }
      std::vector<std::string> command = {"sh", "-c", shell, "sh", tazzleBinary()};
      command.insert(command.end(), arguments.begin(), arguments.end());
      run.result = runProgram(command, {{"TAZZLE_DRIVES", image}}, cwd);
      return;
    }
    ASSERT_FALSE(tazzleExe().empty());
    if (prefix == nullptr) {
      prefix = std::make_unique<WinePrefix>();
    }
    prefix->mapDrive(0, image);
    arguments.push_back(onDriveZ(run.outdir));
    if (shell.empty()) {
      run.result = prefix->runTazzle(arguments, cwd);
      return;
    }
    std::vector<std::string> command = {"sh", "-c", shell, "sh", "wine", tazzleExe()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    run.result = prefix->run(command, cwd);
  }

  TrapRun newRun(Build build) {
    std::string name = build == Build::Linux ? "linux" : "windows";
    TrapRun run{build, makeRunDirectory(work, name), "", "", {}};
    run.outdir = run.directory + "/out";
    return run;
  }

  std::string label(const TrapRun& run) const {
    return std::string(run.build == Build::Linux ? "Linux" : "Windows") + " build:\n" +
           logTail(run.result) + run.result.err;
  }

  // The tree in `out` against the volume's manifest, the log against it
  // too when one is given.
  void expectExact(const TrapRun& run, const std::string& out, const std::string& log) {
    compareWithManifest(AcceptanceCase{"c4096", Damage{"boot", true}}, copy, out, log,
                        run.build == Build::Linux ? Recorder::LinuxBuild : Recorder::WindowsBuild,
                        run.build == Build::Linux ? "Linux build" : "Windows build");
  }

  void expectDriveUnchanged() { EXPECT_EQ(fileHash(copy.image), copy.hash) << "the drive changed"; }

  TempDir work;
  DamagedCopy copy;
  std::unique_ptr<WinePrefix> prefix;
};

// Replaces "\<from>" by "\<to>" where it begins a log line.
std::string renamedInLog(const std::string& log, const std::string& from, const std::string& to) {
  std::string result;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    end = end == std::string::npos ? log.size() : end + 1;
    std::string line = log.substr(start, end - start);
    std::string piece = "\\" + from;
    if (line.rfind(piece, 0) == 0 &&
        (line.size() == piece.size() || line[piece.size()] == '\\' || line[piece.size()] == '\n')) {
      line = "\\" + to + line.substr(piece.size());
    }
    result += line;
    start = end;
  }
  return result;
}

// Something already in OUTDIR under the name of a recovered directory
// ("deep"): it is left as it is, and the directory, with everything below
// it, comes back exact under the next suffix.
struct InTheWay {
  const char* title;
  std::function<void(const TrapRun&)> place;  // puts it at out/deep
};

const InTheWay kInTheWay[] = {{"a link to a directory outside",
                               [](const TrapRun& run) {
                                 fs::create_directories(run.directory + "/elsewhere");
                                 writeFileBytes(run.directory + "/elsewhere/kept.txt", Bytes{'k'});
                                 fs::create_directory_symlink("../elsewhere", run.outdir + "/deep");
                               }},
                              {"a file",
                               [](const TrapRun& run) {
                                 writeFileBytes(run.outdir + "/deep", Bytes{'f', 'i', 'l', 'e'});
                               }},
                              {"a dangling link", [](const TrapRun& run) {
                                 fs::create_directory_symlink("../gone", run.outdir + "/deep");
                               }}};

TEST_F(OutputTraps, WhatTakesADirectorysNameIsLeftAndTheDirectoryTakesASuffix) {
  ASSERT_FALSE(HasFatalFailure());
  for (const InTheWay& trap : kInTheWay) {
    for (Build build : {Build::Linux, Build::Windows}) {
      SCOPED_TRACE(std::string(trap.title) + (build == Build::Linux ? ", Linux" : ", Windows"));
      fs::remove_all(work.file("linux"));
      fs::remove_all(work.file("windows"));
      TrapRun run = newRun(build);
      trap.place(run);
      std::string outside = run.directory + "/elsewhere";
      std::string before = fs::exists(outside) ? treeFingerprint(outside) : "";
      std::string inTheWay = fs::is_symlink(run.outdir + "/deep")
                                 ? fs::read_symlink(run.outdir + "/deep").string()
                                 : fileHash(run.outdir + "/deep");
      runTrap(run);
      EXPECT_EQ(run.result.exitCode, 0) << label(run);
      expectDriveUnchanged();
      if (!before.empty()) {
        EXPECT_EQ(treeFingerprint(outside), before) << "written through the link";
      }
      std::string deep = run.outdir + "/deep";
      ASSERT_TRUE(fs::is_symlink(deep) || fs::is_regular_file(deep)) << label(run);
      EXPECT_EQ(fs::is_symlink(deep) ? fs::read_symlink(deep).string() : fileHash(deep), inTheWay);
      EXPECT_NE(run.result.out.find("\n\\deep.0\\"), std::string::npos) << label(run);
      // Without what was in the way, deep.0 is the tree's deep.
      fs::remove(deep);
      fs::rename(run.outdir + "/deep.0", deep);
      expectExact(run, run.outdir, renamedInLog(run.result.out, "deep.0", "deep"));
    }
  }
}

// An output directory that can't be entered stops the run before the
// drive is read, with the reason, and nothing is written anywhere.
TEST_F(OutputTraps, OutputDirectoryThatCantBeEnteredStopsBeforeAnythingIsRead) {
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* title;
    const char* outdir;  // below the run's directory
    bool linuxOnly;
    std::string linuxReason;
  };
  const Case cases[] = {
      {"missing", "missing", false, "No such file or directory"},
      {"a file", "file", false, "Not a directory"},
      {"missing on the way", "file/below", false, "Not a directory"},
      {"no rights", "locked", true, "Permission denied"},
  };
  for (const Case& c : cases) {
    for (Build build : {Build::Linux, Build::Windows}) {
      if (c.linuxOnly && build == Build::Windows) {
        continue;  // Wine runs as the prefix's owner only
      }
      SCOPED_TRACE(std::string(c.title) + (build == Build::Linux ? ", Linux" : ", Windows"));
      fs::remove_all(work.file("linux"));
      fs::remove_all(work.file("windows"));
      TrapRun run = newRun(build);
      writeFileBytes(run.directory + "/file", Bytes{'x'});
      fs::create_directory(run.directory + "/locked");
      chmod((run.directory + "/locked").c_str(), 0555);
      run.outdir = run.directory + "/" + c.outdir;
      std::string before = treeFingerprint(work.path());
      if (std::string(c.outdir) == "locked") {
        // As a user without rights on it; the paths above it are open.
        chmod(work.path().c_str(), 0755);
        chmod(run.directory.c_str(), 0755);
        chmod((run.directory + "/cwd").c_str(), 0777);
        runTrap(run, "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"");
      } else {
        runTrap(run);
      }
      EXPECT_EQ(run.result.exitCode, 2) << label(run);
      std::string shown = build == Build::Linux ? run.outdir : onDriveZ(run.outdir);
      std::string message = "tazzle: Can't enter the output directory " + shown + ": ";
      EXPECT_EQ(run.result.out.rfind(message, 0), 0u) << label(run);
      if (build == Build::Linux) {
        EXPECT_EQ(run.result.out, message + c.linuxReason + "\n");
      } else {
        EXPECT_GT(run.result.out.size(), message.size() + 1) << "no reason given";
      }
      EXPECT_EQ(treeFingerprint(work.path()), before) << "something was written";
      expectDriveUnchanged();
    }
  }
}

// The damaged copy mounted by ntfs-3g and the output directory inside the
// mount: writing there would write to the drive being read. Refused before
// anything is written. (The Windows build asks the volume for the disks it
// lies on; Wine answers that for no volume, so only the Linux build meets
// this one here.)
TEST_F(OutputTraps, OutputDirectoryOnTheDriveItselfIsRefused) {
  ASSERT_FALSE(HasFatalFailure());
  // A whole volume as the drive, so that ntfs-3g mounts the drive itself.
  std::string drive = work.file("volume.img");
  for (const AcceptanceVolume& volume : acceptanceVolumes()) {
    if (volume.name == "c512") {
      fs::copy_file(volume.image, drive);
      copy.arguments = {"0", std::to_string(volume.start), std::to_string(volume.end),
                        std::to_string(volume.clusterSectors), std::to_string(volume.mftOffset)};
    }
  }
  ASSERT_TRUE(fs::exists(drive));
  TrapRun run = newRun(Build::Linux);
  std::string mountPoint = run.directory + "/mounted";
  // Without access times: ntfs-3g writes a read's new access time to the
  // image when the file's release reaches it, later than the read returns,
  // and the image would change under the test by its own reads.
  NtfsMount mount(drive, mountPoint, "noatime");
  ASSERT_TRUE(mount.mounted());
  std::string before = treeFingerprint(mountPoint);
  std::string imageBefore = fileHash(drive);
  for (const char* outdir : {"", "/deep/level 01"}) {
    run.outdir = mountPoint + outdir;
    runTrap(run, "", drive);
    EXPECT_EQ(run.result.exitCode, 2) << label(run);
    EXPECT_EQ(run.result.out, "tazzle: The output directory " + run.outdir +
                                  " lies on drive 0, the drive being read.\n");
  }
  EXPECT_EQ(treeFingerprint(mountPoint), before);
  EXPECT_EQ(fileHash(drive), imageBefore) << "the drive changed";

  // Beside the image, on the file system that holds it, is fine.
  run.outdir = run.directory + "/out";
  runTrap(run, "", drive);
  EXPECT_EQ(run.result.exitCode, 0) << label(run);
}

// Names NTFS holds but an output disk that takes Windows' rules refuses
// (ntfs-3g's windows_names, as vfat and exFAT), beside names it takes.
const char kRefusedNamesFill[] = R"sh(
printf 1 > 'a:b.txt'
printf 2 > CON
printf 3 > 'what?'
printf 4 > 'trail.'
mkdir 'dir:x'
printf 5 > 'dir:x/inner.txt'
printf 6 > "$(printf 'bell\007')"
printf 7 > plain.txt
mkdir sub
printf 8 > sub/normal.txt
seq 1 20000 > sub/large.txt
)sh";

// Each refused entry under the name Windows' rules give it.
const std::map<std::string, std::string> kRefusedRenamed = {
    {"a:b.txt", "a_b.txt"}, {"CON", "_CON"},    {"what?", "what_"},
    {"trail.", "trail_"},   {"dir:x", "dir_x"}, {"dir:x/inner.txt", "dir_x/inner.txt"},
    {"bell\a", "bell_"},
};

// The Linux build tries such a name again as Windows' rules write it; the
// Windows build writes every name so. Either way every file comes back,
// the others exact under their own names, and the run goes on to its end.
TEST_F(OutputTraps, OutputDiskRefusingWindowsForbiddenNames) {
  ASSERT_FALSE(HasFatalFailure());
  std::string source = work.file("names.img");
  Tree written;
  VolumeLayout layout = makeNtfsVolume(source, 16384, 0, 4096, kRefusedNamesFill, &written);
  ASSERT_FALSE(HasFailure());
  Tree expected;
  for (const auto& [path, entry] : written) {
    auto renamed = kRefusedRenamed.find(path);
    expected[renamed != kRefusedRenamed.end() ? renamed->second : path] = entry;
  }
  copy.arguments = {"0", "0", std::to_string(layout.sectors), std::to_string(layout.clusterSectors),
                    std::to_string(layout.mftOffset)};
  for (Build build : {Build::Linux, Build::Windows}) {
    SCOPED_TRACE(build == Build::Linux ? "Linux" : "Windows");
    TrapRun run = newRun(build);
    std::string outputDisk = run.directory + "/output.img";
    makeNtfsVolume(outputDisk, 16384, 0, 4096, nullptr, nullptr);
    Tree recovered;
    {
      // A directory of the disk, as a user would: its root holds the disk's
      // own $ files.
      NtfsMount mount(outputDisk, run.outdir, "windows_names");
      ASSERT_TRUE(mount.mounted());
      run.outdir += "/rescue";
      fs::create_directory(run.outdir);
      std::string sourceHash = fileHash(source);
      runTrap(run, "", source);
      EXPECT_EQ(run.result.exitCode, 0) << label(run);
      EXPECT_EQ(fileHash(source), sourceHash) << "the drive changed";
      recovered = readTree(run.outdir, AttributeSource::Ntfs3g, true);
    }
    EXPECT_EQ(treeDifferences(expected, recovered, 0), "") << label(run);
    EXPECT_NE(run.result.out.find("\n\\a_b.txt\n"), std::string::npos) << label(run);
    EXPECT_NE(run.result.out.find("\n\\dir_x\\inner.txt\n"), std::string::npos) << label(run);
  }
}

// The same through the kernel's block devices: a loop device over the
// image, as the drive or as what a mount lies on. ntfs-3g mounts the loop
// device (the mount's source names it); ext4, which the kernel mounts
// itself, shows as the loop device's own number, and the image file as the
// loop device's backing file. (The ext4 drive is refused before it is read.)
TEST_F(OutputTraps, OutputDirectoryOnALoopDeviceOfTheDriveIsRefused) {
  ASSERT_FALSE(HasFatalFailure());
  for (const char* tool : {"losetup", "mkfs.ext4", "mount", "umount"}) {
    requireTool(tool);
  }
  struct Case {
    const char* title;
    bool ext4;          // else the NTFS volume, through ntfs-3g
    bool imageAsDrive;  // else the loop device is the drive
  };
  const Case cases[] = {{"ntfs-3g on the loop device", false, false},
                        {"ext4 on the loop device", true, false},
                        {"ext4 on a loop device of the image", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(work.file("linux"));
    TrapRun run = newRun(Build::Linux);
    std::string image = run.directory + "/drive.img";
    if (c.ext4) {
      ProcessResult made =
          runProgram({"sh", "-c", "truncate -s 16M \"$0\" && mkfs.ext4 -q -F \"$0\"", image});
      ASSERT_EQ(made.exitCode, 0) << made.err;
    } else {
      for (const AcceptanceVolume& volume : acceptanceVolumes()) {
        if (volume.name == "c512") {
          fs::copy_file(volume.image, image);
        }
      }
    }
    ProcessResult loop = runProgram({"losetup", "-f", "--show", image});
    ASSERT_EQ(loop.exitCode, 0) << loop.err;
    std::string device = loop.out.substr(0, loop.out.find('\n'));
    std::string mountPoint = run.directory + "/mounted";
    fs::create_directory(mountPoint);
    std::unique_ptr<NtfsMount> ntfs;
    if (c.ext4) {
      ProcessResult mounted = runProgram({"mount", device, mountPoint});
      EXPECT_EQ(mounted.exitCode, 0) << mounted.err;
    } else {
      ntfs = std::make_unique<NtfsMount>(device, mountPoint);
      EXPECT_TRUE(ntfs->mounted());
    }
    std::string before = treeFingerprint(mountPoint);
    run.outdir = mountPoint;
    runTrap(run, "", c.imageAsDrive ? image : device);
    EXPECT_EQ(run.result.exitCode, 2) << label(run);
    EXPECT_EQ(run.result.out, "tazzle: The output directory " + run.outdir +
                                  " lies on drive 0, the drive being read.\n");
    EXPECT_EQ(treeFingerprint(mountPoint), before) << "something was written";
    if (ntfs != nullptr) {
      ntfs->unmount();
    } else {
      runProgram({"umount", mountPoint});
    }
    runProgram({"losetup", "-d", device});
  }
}

// A path that is no UTF-8 is the system's to take: the tree comes back
// exact below it. (Windows paths are UTF-16: the Windows build has no such
// path.)
TEST_F(OutputTraps, OutputDirectoryWhosePathIsNoUtf8) {
  ASSERT_FALSE(HasFatalFailure());
  TrapRun run = newRun(Build::Linux);
  run.outdir = run.directory + "/out \xff\xfe latin1 caf\xe9";
  fs::create_directory(run.outdir);
  runTrap(run);
  EXPECT_EQ(run.result.exitCode, 0) << label(run);
  expectExact(run, run.outdir, run.result.out);
}

// A log that can't be written stops the run with a message on standard
// error; standard output that is closed gets the null device, so the drive
// opened later is never written as the log.
TEST_F(OutputTraps, LogThatCantBeWrittenAndClosedStandardOutput) {
  ASSERT_FALSE(HasFatalFailure());
  for (Build build : {Build::Linux, Build::Windows}) {
    SCOPED_TRACE(build == Build::Linux ? "Linux" : "Windows");
    fs::remove_all(work.file("linux"));
    fs::remove_all(work.file("windows"));
    TrapRun full = newRun(build);
    runTrap(full, "exec \"$@\" > /dev/full");
    EXPECT_EQ(full.result.exitCode, 2) << label(full);
    // Said first on standard error, then where the scan stood and the summary.
    EXPECT_EQ(full.result.err.rfind("tazzle: Can't write the log: ", 0), 0u) << label(full);
    if (build == Build::Linux) {
      EXPECT_EQ(full.result.err.rfind("tazzle: Can't write the log: No space left on device\n"
                                      "tazzle: interrupted at sector ",
                                      0),
                0u)
          << label(full);
    }
    // The first record's line fails: nothing more is recovered.
    EXPECT_LE(listTree(full.outdir).size(), 1u);
    expectDriveUnchanged();

    fs::remove_all(work.file("linux"));
    fs::remove_all(work.file("windows"));
    TrapRun closed = newRun(build);
    runTrap(closed, "exec \"$@\" >&-");
    EXPECT_EQ(closed.result.exitCode, 0) << label(closed);
    expectDriveUnchanged();
    expectExact(closed, closed.outdir, "");
  }
}

// A FIFO named as the drive is refused at once, in a recovery and in the
// listing, rather than waited on. (A Windows drive is a device.)
TEST_F(OutputTraps, FifoAsTheDriveIsRefusedAtOnce) {
  ASSERT_FALSE(HasFatalFailure());
  TrapRun run = newRun(Build::Linux);
  std::string fifo = work.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  runTrap(run, "exec timeout 20 \"$@\"", fifo);
  EXPECT_EQ(run.result.exitCode, 2) << label(run);
  EXPECT_EQ(run.result.out, "tazzle: Can't open drive 0: Neither a disk nor a disk image file.\n");
  EXPECT_TRUE(listTree(run.outdir).empty());
  ProcessResult listing =
      runProgram({"timeout", "20", tazzleBinary()}, {{"TAZZLE_DRIVES", fifo + ":" + copy.image}});
  EXPECT_EQ(listing.exitCode, 2);
  EXPECT_NE(listing.out.find("tazzle: Can't open drive 0: Neither a disk nor a disk image file.\n"
                             "\nDrive: 1\n"),
            std::string::npos)
      << listing.out;
}

}  // namespace
