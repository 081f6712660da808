// The cases of the acceptance runs: each volume of the cache with each kind
// of damage, a damaged copy of it in a work directory of its own, the
// directories each build runs in, and the checks of what a run left.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/acceptance/volumes.h"
#include "tests/support/fixtures.h"

// What the damaged copy lacks (tests/tools/damage_volume.py).
struct Damage {
  const char* kind;
  bool hidesVolume;  // the usual tools can no longer read it
};

struct AcceptanceCase {
  const char* volume;
  Damage damage;
};

void PrintTo(const AcceptanceCase& c, std::ostream* out);

// Every volume with every kind of damage, and the damage of single
// structures on some.
std::vector<AcceptanceCase> acceptanceCases();

// "c4096_boot_mft": the case as a test name.
std::string caseName(const AcceptanceCase& c);

// A damaged copy of one volume: work/damaged.img, and for each build a
// directory work/<build> holding the output directory "out" and the
// directory "cwd" that the run starts in.
struct DamagedCopy {
  AcceptanceVolume volume;
  std::string image;                   // the damaged copy
  std::string hash;                    // its SHA-256 before any run
  std::vector<std::string> arguments;  // drive 0, then start, end, cluster, MFT offset
  std::string changedRecord;           // the record whose run list the damage moved, if any
};

// Takes the numbers from tazzle's listing of the undamaged disk, as a user
// would before the damage, and makes the damaged copy in `work`; checks
// that fls no longer reads it when the damage hides the volume. Fails the
// test fatally when something is missing.
void makeDamagedCopy(const AcceptanceCase& c, const TempDir& work, DamagedCopy* copy);

// Makes work/<build>/out and work/<build>/cwd; returns work/<build>.
std::string makeRunDirectory(const TempDir& work, const std::string& build);

// Entries that the runs made outside their output directories: anything in
// `work` but the image and the builds' directories, anything in those but
// "out" and "cwd", and anything in "cwd".
std::vector<std::string> strayEntries(const std::string& work,
                                      const std::vector<std::string>& builds);

// How the run must have recorded the attribute bits.
enum class Recorder {
  LinuxBuild,    // every bit: read-only in the mode, the rest in user.DOSATTRIB
  WindowsBuild,  // as Wine keeps them: no archive bit
};

// Compares the tree in `out` with the volume's manifest, and the run's log
// (unless it is empty: a log that went nowhere) with the tree, through tests/tools/compare_tree.py;
// prints its figures after `label` and fails the test when anything differs.
void compareWithManifest(const AcceptanceCase& c, const DamagedCopy& copy, const std::string& out,
                         const std::string& log, Recorder recorder, const std::string& label);

// The last `bytes` bytes of a log, for a failure message.
std::string logTail(const ProcessResult& run, size_t bytes = 3000);
