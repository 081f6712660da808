// The acceptance volumes: NTFS images that mkntfs made and ntfs-3g filled,
// built once into the build tree by tests/tools/make_volume.py, and the
// helpers that damage, list and compare them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

// One volume of the cache, as volumes.txt describes it.
struct AcceptanceVolume {
  std::string name;
  std::string image;   // absolute path of the image file holding it
  uint64_t start = 0;  // first sector of the volume in the image
  uint64_t end = 0;    // one past its last sector
  uint64_t clusterSectors = 0;
  uint64_t mftOffset = 0;  // sectors from the volume's start to the MFT
  std::string manifest;    // absolute path of the manifest of its tree
};

// One row of tazzle's drive listing.
struct ListingRow {
  std::vector<uint64_t> values;  // start, end and, for NTFS, cluster size and MFT offset
};

// Runs the volume builder `tool` (a script of tests/tools that prints the
// directory of its volumes.txt) on `cache` and returns the volumes it lists;
// fails the test when the build fails or lists none.
std::vector<AcceptanceVolume> builtVolumes(const std::string& tool, const std::string& cache);

// Builds the volumes when the cache lacks them (under a lock, so parallel
// tests build them once) and returns them; fails the test when that fails.
std::vector<AcceptanceVolume> acceptanceVolumes();

// The path of a helper script in tests/tools.
std::string toolPath(const std::string& name);

// Runs a helper script with python3.
ProcessResult runTool(const std::string& name, const std::vector<std::string>& arguments);

// The rows of the listing that tazzle prints, run without arguments, for
// the single drive `image`.
std::vector<ListingRow> listDrive(const std::string& image, std::string* listing);

// The SHA-256 of a file, as hex text; empty when it cannot be read.
std::string fileHash(const std::string& path);

// How many lines a text holds (line feeds; a last line without one counts).
uint64_t countLines(const std::string& text);
