// The Windows build under Wine: where tazzle.exe is, a Wine prefix of the
// test's own in which image files are physical drives, and runs of the .exe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

// The path of the Windows build's tazzle.exe: $TAZZLE_EXE, else the path
// the build was configured with (-DTAZZLE_EXE=...). Fails the current test
// when neither names an existing file; returns "" then.
std::string tazzleExe();

// A fresh Wine prefix for one test. In Wine, "\\.\PhysicalDriveN" opens
// whatever $WINEPREFIX/dosdevices/physicaldriveN links to, so each drive
// is one symbolic link here. The prefix takes its registry from a template
// prefix booted once per build directory (`wineboot -i`) and shares the
// template's C: drive, which tazzle never writes; everything else (the
// registry it may change, its wineserver, the drive links) is its own.
class WinePrefix {
 public:
  WinePrefix();
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  const std::string& path() const { return path_; }

  // Makes image file or device `target` physical drive `number`. Every
  // drive not mapped fails to open, as a missing drive does on Windows.
  void mapDrive(uint32_t number, const std::string& target) const;

  // Runs tazzle.exe with `arguments` in `directory` (the test's current
  // directory when empty), with `environment` added to Wine's, and returns
  // its exit code and output. A run that Wine itself failed is made again
  // (see retryWineFailures), after what it wrote in `directory` and in its
  // last argument when that names a directory (OUTDIR) is removed.
  ProcessResult runTazzle(const std::vector<std::string>& arguments,
                          const std::string& directory = "",
                          const std::map<std::string, std::string>& environment = {}) const;

  // This prefix's Wine environment.
  std::map<std::string, std::string> environment() const;

  // Runs any command with this prefix's Wine environment and `environment`,
  // made again as runTazzle's are when Wine itself failed.
  ProcessResult run(const std::vector<std::string>& command, const std::string& directory = "",
                    const std::map<std::string, std::string>& environment = {}) const;

 private:
  TempDir home_;
  std::string path_;
};

// Drives mapped for both builds alike: entry N is drive N's image, or ""
// for a drive that does not exist.
typedef std::vector<std::string> DriveList;

// The value of TAZZLE_DRIVES for the Linux build; a missing drive is a
// path that does not exist, so it fails to open as on Windows.
std::string linuxDriveList(const DriveList& drives);

// What one run of each build gave.
struct BothRuns {
  ProcessResult linuxBuild;
  ProcessResult windowsBuild;
};

// Runs the Linux build and the .exe under `prefix` with the same arguments,
// the Linux build in `linuxDirectory`, the .exe in `windowsDirectory`.
BothRuns runBoth(const WinePrefix& prefix, const DriveList& drives,
                 const std::vector<std::string>& arguments, const std::string& linuxDirectory,
                 const std::string& windowsDirectory);
